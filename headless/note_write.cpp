#include "headless/note_write.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "headless/note_read.hpp"
#include "ledrix_lib/atomic_file.hpp"
#include "ledrix_lib/platform.hpp"

namespace ledrix::headless {
namespace {

std::string join(const std::string& folder, std::string_view name) {
  return folder.empty() ? std::string(name) : folder + "/" + std::string(name);
}

Result<Fd> open_folder(const Vault& vault, std::string_view folder) {
  if (folder.empty()) {
    const int fd = ::openat(vault.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return file_failure("cannot open the vault folder", errno);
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

// Temporary files are named ".ledrix-", 16 hex digits, ".tmp".
constexpr std::string_view TEMPORARY_PREFIX = ".ledrix-";
constexpr std::string_view TEMPORARY_SUFFIX = ".tmp";
constexpr std::size_t TEMPORARY_DIGITS = 16;

bool is_temporary_name(std::string_view name) {
  if (name.size() != TEMPORARY_PREFIX.size() + TEMPORARY_DIGITS + TEMPORARY_SUFFIX.size()) return false;
  if (!name.starts_with(TEMPORARY_PREFIX) || !name.ends_with(TEMPORARY_SUFFIX)) return false;
  for (char c : name.substr(TEMPORARY_PREFIX.size(), TEMPORARY_DIGITS)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Writes `content` to a fresh temporary file in the target's folder, flushed
// to disk.
Result<atomic_file::Temporary> write_temporary(const WriteTarget& target, std::string_view content, unsigned mode) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char random[8];
    if (::getrandom(random, sizeof random, 0) != sizeof random) return file_failure("getrandom", errno);
    char name[40];
    std::snprintf(name, sizeof name, ".ledrix-%02x%02x%02x%02x%02x%02x%02x%02x.tmp", random[0], random[1], random[2],
                  random[3], random[4], random[5], random[6], random[7]);
    auto created = atomic_file::Temporary::create(target.folder.get(), name, mode);
    if (const int* err = std::get_if<int>(&created)) {
      if (*err == EEXIST) continue;
      return file_failure("cannot write in the note's folder", *err);
    }
    auto& temp = std::get<atomic_file::Temporary>(created);
    int err = 0;
    if (mode != 0666 && ::fchmod(temp.fd(), static_cast<mode_t>(mode)) != 0) err = errno;
    if (err == 0) err = temp.finish(content);
    if (err != 0) return file_failure("cannot write the note", err);
    return std::move(temp);
  }
  return Error{ErrorCode::internal, "cannot find a free temporary file name"};
}

}  // namespace

Result<WriteTarget> locate_note(const Vault& vault, std::string_view path) {
  if (auto problem = note_path_problem(path)) return Error{ErrorCode::bad_path, *problem};
  // The folder is resolved first and the note looked up by name in it: a
  // note that another write replaces meanwhile is still found by its name.
  std::string resolved(path);
  for (int hops = 0;; ++hops) {
    std::string_view folder;
    std::string_view name;
    split(resolved, folder, name);
    auto dir = open_folder(vault, folder);
    if (auto* failure = std::get_if<Error>(&dir)) return *failure;
    WriteTarget target;
    target.folder = std::move(std::get<Fd>(dir));
    target.name = std::string(name);
    struct stat st {};
    if (::fstatat(target.folder.get(), target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return Error{ErrorCode::not_found, "note not found"};
      return file_failure("cannot examine the note", errno);
    }
    if (S_ISDIR(st.st_mode)) return Error{ErrorCode::bad_path, "the note path names a folder"};
    if (S_ISREG(st.st_mode)) {
      const auto real_folder = relative_real_path(vault, target.folder.get());
      target.real_path = join(real_folder ? *real_folder : std::string(folder), name);
      // A folder link may lead into a hidden folder: the write must still
      // land on a note.
      if (note_path_problem(target.real_path)) return not_a_note();
      target.mode = st.st_mode & 07777;
      return target;
    }
    if (!S_ISLNK(st.st_mode)) return Error{ErrorCode::not_found, "note not found"};
    if (hops == 3) return Error{ErrorCode::conflict, "the note keeps changing; try again"};

    // A symbolic link: the write goes to the note it leads to, which must be
    // inside the vault.
    auto opened = open_beneath(vault.dir.get(), resolved, O_PATH);
    if (auto* failure = std::get_if<Error>(&opened)) return *failure;
    const Fd note = std::move(std::get<Fd>(opened));
    if (::fstat(note.get(), &st) != 0) return file_failure("cannot examine the note", errno);
    if (S_ISDIR(st.st_mode)) return Error{ErrorCode::bad_path, "the note path names a folder"};
    if (!S_ISREG(st.st_mode)) return Error{ErrorCode::not_found, "note not found"};
    auto real = relative_real_path(vault, note.get());
    if (!real) return Error{ErrorCode::bad_path, "cannot write through this symbolic link"};
    constexpr std::string_view DELETED = " (deleted)";
    if (real->size() > DELETED.size() && real->compare(real->size() - DELETED.size(), DELETED.size(), DELETED) == 0) {
      // The note was replaced after it was opened: look again.
      resolved = std::string(path);
      continue;
    }
    if (note_path_problem(*real)) return not_a_note();
    resolved = std::move(*real);
  }
}

Result<WriteTarget> prepare_new_note(const Vault& vault, std::string_view path) {
  if (auto problem = note_path_problem(path)) return Error{ErrorCode::bad_path, *problem};
  std::string_view folder;
  std::string_view name;
  split(path, folder, name);
  WriteTarget target;
  target.mode = 0666;
  target.name = std::string(name);
  auto fail = [&target](Error failure) -> Result<WriteTarget> {
    remove_new_folders(target);
    return failure;
  };

  auto whole = open_folder(vault, folder);
  if (auto* failure = std::get_if<Error>(&whole); failure != nullptr && failure->code != ErrorCode::not_found)
    return *failure;
  if (!is_error(whole)) {
    target.folder = std::move(std::get<Fd>(whole));
  } else {
    // Open the folders on the way that exist, always beneath the vault...
    auto opened = open_folder(vault, {});
    if (auto* failure = std::get_if<Error>(&opened)) return *failure;
    Fd dir = std::move(std::get<Fd>(opened));
    std::size_t start = 0;
    for (;;) {
      const std::size_t slash = folder.find('/', start);
      const std::size_t end = slash == std::string_view::npos ? folder.size() : slash;
      auto next = open_beneath(vault.dir.get(), folder.substr(0, end), O_RDONLY | O_DIRECTORY);
      if (auto* failure = std::get_if<Error>(&next)) {
        if (failure->code != ErrorCode::not_found) return *failure;
        break;
      }
      dir = std::move(std::get<Fd>(next));
      start = end + 1;
      if (end == folder.size()) break;  // made by someone else meanwhile
    }
    // ...then make the missing ones, each inside the one made before it and
    // opened without following links: a folder just made is a real folder.
    while (start < folder.size()) {
      const std::size_t slash = folder.find('/', start);
      const std::size_t end = slash == std::string_view::npos ? folder.size() : slash;
      const std::string component(folder.substr(start, end - start));
      const std::string prefix(folder.substr(0, end));
      if (::mkdirat(dir.get(), component.c_str(), 0777) == 0) {
        if (!target.made_base) {
          const int base = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
          if (base < 0) {
            ::unlinkat(dir.get(), component.c_str(), AT_REMOVEDIR);
            return file_failure("cannot create the folder " + prefix, errno);
          }
          target.made_base = Fd(base);
        } else {
          target.made_path += '/';
        }
        target.made_path += component;
      } else if (errno != EEXIST) {
        return fail(file_failure("cannot create the folder " + prefix, errno));
      } else if (!target.made_base) {
        // Made by someone else in the meantime: look it up beneath the vault.
        auto next = open_beneath(vault.dir.get(), prefix, O_RDONLY | O_DIRECTORY);
        if (is_error(next))
          return Error{ErrorCode::conflict, "cannot create the folder " + prefix + ": something else has that name"};
        dir = std::move(std::get<Fd>(next));
        start = end + 1;
        continue;
      } else {
        target.made_path += '/';
        target.made_path += component;
      }
      const int next = ::openat(dir.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) {
        if (errno == ENOTDIR || errno == ELOOP) {
          return fail(
              Error{ErrorCode::conflict, "cannot create the folder " + prefix + ": something else has that name"});
        }
        return fail(file_failure("cannot open the folder " + prefix, errno));
      }
      dir = Fd(next);
      start = end + 1;
    }
    target.folder = std::move(dir);
  }

  const auto real_folder = relative_real_path(vault, target.folder.get());
  target.real_path = join(real_folder ? *real_folder : std::string(folder), name);
  if (note_path_problem(target.real_path)) return fail(not_a_note());
  struct stat st {};
  if (::fstatat(target.folder.get(), target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return fail(Error{ErrorCode::conflict, "note already exists"});
  }
  if (errno != ENOENT) return fail(file_failure("cannot examine the note", errno));
  return target;
}

void remove_new_folders(WriteTarget& target) {
  // Deepest first; a folder that is no longer empty stops it (someone else
  // uses it now, and so its parents).
  std::string& path = target.made_path;
  while (!path.empty()) {
    if (::unlinkat(target.made_base.get(), path.c_str(), AT_REMOVEDIR) != 0) break;
    const std::size_t slash = path.rfind('/');
    path.resize(slash == std::string::npos ? 0 : slash);
  }
  path.clear();
  target.made_base.reset();
}

Result<std::string> read_target(const WriteTarget& target, std::uint64_t max_bytes) {
  const int fd = ::openat(target.folder.get(), target.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Error{ErrorCode::not_found, "note not found"};
    return file_failure("cannot open the note", errno);
  }
  const Fd owned(fd);
  std::string content;
  if (const int err = read_bounded(fd, max_bytes, content); err != 0) {
    if (err == EFBIG) return too_large(max_bytes);
    return file_failure("cannot read the note", err);
  }
  return content;
}

namespace {

// Writes `content` beside the note and renames it to the note's name,
// replacing the note or (with `no_replace`) refusing when there is one.
Result<void> put_note(const WriteTarget& target, std::string_view content, bool no_replace) {
  auto temporary = write_temporary(target, content, target.mode);
  if (auto* failure = std::get_if<Error>(&temporary)) return *failure;
  if (const int err = std::get<atomic_file::Temporary>(temporary).place(target.name, no_replace); err != 0) {
    if (no_replace && err == EEXIST) return Error{ErrorCode::conflict, "note already exists"};
    return file_failure("cannot put the note in place", err);
  }
  return {};
}

}  // namespace

Result<void> replace_note(const WriteTarget& target, std::string_view content) {
  return put_note(target, content, false);
}

Result<void> create_note(const WriteTarget& target, std::string_view content) {
  return put_note(target, content, true);
}

std::size_t remove_stale_temporaries(const Vault& vault) {
  std::size_t removed = 0;
  for_each_entry(vault, [&](int folder, const std::string&, std::string_view name, unsigned char type) {
    if (type != DT_REG || !is_temporary_name(name)) return;
    const std::string owned(name);
    if (::unlinkat(folder, owned.c_str(), 0) == 0) ++removed;
  });
  return removed;
}

std::mutex& WriteLocks::for_note(std::string_view vault_id, std::string_view real_path) {
  const std::uint64_t hash = fnv1a64(vault_id) ^ (fnv1a64(real_path) * 31);
  return stripes_[hash % stripes_.size()];
}

}  // namespace ledrix::headless
