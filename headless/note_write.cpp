#include "headless/note_write.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ledrix_lib/platform.hpp"

namespace ledrix::headless {
namespace {

Failure os_failure(std::string_view what, int err) {
  return Failure{500, std::string(what) + ": " + platform::os_error_text(err)};
}

// The path of the open folder `fd` relative to the vault, from the kernel's
// own record of it; nothing when it cannot be told or is not inside.
std::optional<std::string> relative_real_path(const Vault& vault, int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(link, target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  const std::string& root = vault.path.native();
  if (target == root) return std::string();
  if (target.size() > root.size() && target.compare(0, root.size(), root) == 0 &&
      (root.back() == '/' || target[root.size()] == '/')) {
    return target.substr(root.size() + (root.back() == '/' ? 0 : 1));
  }
  return std::nullopt;
}

std::string join(const std::string& folder, std::string_view name) {
  return folder.empty() ? std::string(name) : folder + "/" + std::string(name);
}

Outcome<Fd> open_folder(const Vault& vault, std::string_view folder) {
  if (folder.empty()) {
    const int fd = ::openat(vault.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return os_failure("cannot open the vault folder", errno);
    return Fd(fd);
  }
  return open_beneath(vault.dir.get(), folder, O_RDONLY | O_DIRECTORY);
}

void split(std::string_view path, std::string_view& folder, std::string_view& name) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    folder = {};
    name = path;
  } else {
    folder = path.substr(0, slash);
    name = path.substr(slash + 1);
  }
}

// Writes `content` to a fresh temporary file in the target's folder, flushed
// to disk; gives the temporary file's name.
Outcome<std::string> write_temporary(const WriteTarget& target, std::string_view content, unsigned mode) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char random[8];
    if (::getrandom(random, sizeof random, 0) != sizeof random) return os_failure("getrandom", errno);
    char name[40];
    std::snprintf(name, sizeof name, ".ledrix-%02x%02x%02x%02x%02x%02x%02x%02x.tmp", random[0], random[1],
                  random[2], random[3], random[4], random[5], random[6], random[7]);
    const int fd = ::openat(target.folder.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            static_cast<mode_t>(mode));
    if (fd < 0) {
      if (errno == EEXIST) continue;
      if (errno == EACCES || errno == EPERM || errno == EROFS) {
        return Failure{403, "cannot write in the note's folder: " + platform::os_error_text(errno)};
      }
      return os_failure("cannot create a temporary file", errno);
    }
    Fd owned(fd);
    int err = 0;
    if (mode != 0666 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) err = errno;
    if (err == 0) err = platform::write_all(fd, content);
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (err == 0 && ::close(owned.release()) != 0) err = errno;
    if (err != 0) {
      ::unlinkat(target.folder.get(), name, 0);
      return os_failure("cannot write the note", err);
    }
    return std::string(name);
  }
  return Failure{500, "cannot find a free temporary file name"};
}

}  // namespace

Outcome<WriteTarget> locate_note(const Vault& vault, std::string_view path) {
  if (auto problem = note_path_problem(path)) return Failure{400, *problem};
  // The folder is resolved first and the note looked up by name in it: a
  // note that another write replaces meanwhile is still found by its name.
  std::string resolved(path);
  for (int hops = 0;; ++hops) {
    std::string_view folder;
    std::string_view name;
    split(resolved, folder, name);
    auto dir = open_folder(vault, folder);
    if (auto* failure = std::get_if<Failure>(&dir)) return *failure;
    WriteTarget target;
    target.folder = std::move(std::get<Fd>(dir));
    target.name = std::string(name);
    struct stat st {};
    if (::fstatat(target.folder.get(), target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return Failure{404, "note not found"};
      return os_failure("cannot examine the note", errno);
    }
    if (S_ISDIR(st.st_mode)) return Failure{400, "the note path names a folder"};
    if (S_ISREG(st.st_mode)) {
      const auto real_folder = relative_real_path(vault, target.folder.get());
      target.real_path = join(real_folder ? *real_folder : std::string(folder), name);
      target.mode = st.st_mode & 07777;
      return target;
    }
    if (!S_ISLNK(st.st_mode)) return Failure{404, "note not found"};
    if (hops == 3) return Failure{409, "the note keeps changing; try again"};

    // A symbolic link: the write goes to the note it leads to, which must be
    // inside the vault.
    auto opened = open_beneath(vault.dir.get(), resolved, O_PATH);
    if (auto* failure = std::get_if<Failure>(&opened)) return *failure;
    const Fd note = std::move(std::get<Fd>(opened));
    if (::fstat(note.get(), &st) != 0) return os_failure("cannot examine the note", errno);
    if (S_ISDIR(st.st_mode)) return Failure{400, "the note path names a folder"};
    if (!S_ISREG(st.st_mode)) return Failure{404, "note not found"};
    auto real = relative_real_path(vault, note.get());
    if (!real) return Failure{400, "cannot write through this symbolic link"};
    constexpr std::string_view DELETED = " (deleted)";
    if (real->size() > DELETED.size() && real->compare(real->size() - DELETED.size(), DELETED.size(), DELETED) == 0) {
      // The note was replaced after it was opened: look again.
      resolved = std::string(path);
      continue;
    }
    resolved = std::move(*real);
  }
}

Outcome<WriteTarget> prepare_new_note(const Vault& vault, std::string_view path) {
  if (auto problem = note_path_problem(path)) return Failure{400, *problem};
  std::string_view folder;
  std::string_view name;
  split(path, folder, name);

  // Open, or make, each folder on the way, always beneath the vault.
  auto current = open_folder(vault, {});
  if (auto* failure = std::get_if<Failure>(&current)) return *failure;
  Fd dir = std::move(std::get<Fd>(current));
  std::size_t start = 0;
  while (start < folder.size()) {
    const std::size_t slash = folder.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? folder.size() : slash;
    const std::string prefix(folder.substr(0, end));
    const std::string component(folder.substr(start, end - start));
    auto next = open_beneath(vault.dir.get(), prefix, O_RDONLY | O_DIRECTORY);
    if (auto* failure = std::get_if<Failure>(&next); failure != nullptr && failure->status == 404) {
      if (::mkdirat(dir.get(), component.c_str(), 0777) != 0 && errno != EEXIST) {
        return os_failure("cannot create the folder " + prefix, errno);
      }
      next = open_beneath(vault.dir.get(), prefix, O_RDONLY | O_DIRECTORY);
      if (failed(next)) return Failure{409, "cannot create the folder " + prefix + ": something else has that name"};
    }
    if (auto* failure = std::get_if<Failure>(&next)) return *failure;
    dir = std::move(std::get<Fd>(next));
    start = end + 1;
  }

  WriteTarget target;
  target.mode = 0666;
  target.name = std::string(name);
  const auto real_folder = relative_real_path(vault, dir.get());
  target.real_path = join(real_folder ? *real_folder : std::string(folder), name);
  target.folder = std::move(dir);
  struct stat st {};
  if (::fstatat(target.folder.get(), target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return Failure{409, "note already exists"};
  }
  if (errno != ENOENT) return os_failure("cannot examine the note", errno);
  return target;
}

Outcome<std::string> read_target(const WriteTarget& target) {
  const int fd = ::openat(target.folder.get(), target.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Failure{404, "note not found"};
    return os_failure("cannot open the note", errno);
  }
  const Fd owned(fd);
  std::string content;
  if (const int err = platform::read_all(fd, content); err != 0) return os_failure("cannot read the note", err);
  return content;
}

Outcome<bool> replace_note(const WriteTarget& target, std::string_view content) {
  auto temporary = write_temporary(target, content, target.mode);
  if (auto* failure = std::get_if<Failure>(&temporary)) return *failure;
  const std::string& name = std::get<std::string>(temporary);
  if (::renameat(target.folder.get(), name.c_str(), target.folder.get(), target.name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(target.folder.get(), name.c_str(), 0);
    return os_failure("cannot put the note in place", err);
  }
  ::fsync(target.folder.get());
  return true;
}

Outcome<bool> create_note(const WriteTarget& target, std::string_view content) {
  auto temporary = write_temporary(target, content, target.mode);
  if (auto* failure = std::get_if<Failure>(&temporary)) return *failure;
  const std::string& name = std::get<std::string>(temporary);
  const int dir = target.folder.get();
  int rc = ::renameat2(dir, name.c_str(), dir, target.name.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without the flag: a hard link never replaces either.
    rc = ::linkat(dir, name.c_str(), dir, target.name.c_str(), 0);
    const int err = errno;
    ::unlinkat(dir, name.c_str(), 0);
    errno = err;
  }
  if (rc != 0) {
    const int err = errno;
    ::unlinkat(dir, name.c_str(), 0);
    if (err == EEXIST) return Failure{409, "note already exists"};
    return os_failure("cannot put the note in place", err);
  }
  ::fsync(dir);
  return true;
}

std::mutex& WriteLocks::for_note(std::string_view vault_id, std::string_view real_path) {
  const std::uint64_t hash = fnv1a64(vault_id) ^ (fnv1a64(real_path) * 31);
  return stripes_[hash % stripes_.size()];
}

}  // namespace ledrix::headless
