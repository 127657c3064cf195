#include "headless/note_write.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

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

// Writes `content` to a fresh temporary file in the target's folder, flushed
// to disk: with the target's permission bits when it replaces a note, with
// those of a new file when it creates one.
Result<atomic_file::Temporary> write_temporary(const WriteTarget& target, std::string_view content,
                                               atomic_file::Mode mode) {
  auto created = atomic_file::Temporary::create(target.folder.get(), target.mode, mode);
  if (created.failed()) {
    if (created.error().code == ErrorCode::conflict) {
      return Error{ErrorCode::internal, "cannot find a free temporary file name"};
    }
    return file_failure("cannot write in the note's folder", created.error());
  }
  auto& temp = created.value();
  if (auto finished = temp.finish(content); finished.failed()) {
    return file_failure("cannot write the note", finished.error());
  }
  return std::move(temp);
}

// The folder of `path` opened beneath the vault, the note's name in it and
// the status of what has that name.
struct Entry {
  WriteTarget target;
  std::string_view folder;
  struct stat st {};
};

Result<Entry> look_up(const Vault& vault, std::string_view path) {
  Entry entry;
  std::string_view name;
  split(path, entry.folder, name);
  auto dir = open_folder(vault, entry.folder);
  if (dir.failed()) return dir.error();
  entry.target.folder = std::move(dir.value());
  entry.target.name = std::string(name);
  if (::fstatat(entry.target.folder.get(), entry.target.name.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Error{ErrorCode::not_found, "note not found"};
    return file_failure("cannot examine the note", errno);
  }
  return entry;
}

// The regular file that `entry` found: the write's target.
Result<WriteTarget> regular_target(const Vault& vault, Entry& entry) {
  WriteTarget& target = entry.target;
  const auto real_folder = relative_real_path(vault, target.folder.get());
  target.real_path = join(real_folder ? *real_folder : std::string(entry.folder), target.name);
  // A folder link may lead into a hidden folder: the write must still land
  // on a note.
  if (note_path_problem(target.real_path)) return not_a_note();
  target.mode = entry.st.st_mode & 07777;
  return std::move(target);
}

// Where the symbolic link at `path` leads: the path of a note inside the
// vault, or nothing when that note was replaced after it was opened.
Result<std::optional<std::string>> follow_link(const Vault& vault, const std::string& path) {
  auto opened = open_beneath(vault.dir.get(), path, O_PATH);
  if (opened.failed()) return opened.error();
  const Fd note = std::move(opened.value());
  struct stat st {};
  if (::fstat(note.get(), &st) != 0) return file_failure("cannot examine the note", errno);
  if (S_ISDIR(st.st_mode)) return Error{ErrorCode::bad_path, "the note path names a folder"};
  if (!S_ISREG(st.st_mode)) return Error{ErrorCode::not_found, "note not found"};
  auto real = relative_real_path(vault, note.get());
  if (!real) return Error{ErrorCode::bad_path, "cannot write through this symbolic link"};
  constexpr std::string_view DELETED = " (deleted)";
  if (real->size() > DELETED.size() && real->ends_with(DELETED)) return std::optional<std::string>();
  if (note_path_problem(*real)) return not_a_note();
  return std::optional<std::string>(std::move(*real));
}

}  // namespace

Result<WriteTarget> locate_note(const Vault& vault, std::string_view path) {
  if (auto problem = note_path_problem(path)) return Error{ErrorCode::bad_path, *problem};
  // The folder is resolved first and the note looked up by name in it: a
  // note that another write replaces meanwhile is still found by its name.
  std::string resolved(path);
  for (int hops = 0;; ++hops) {
    auto found = look_up(vault, resolved);
    if (found.failed()) return found.error();
    Entry& entry = found.value();
    const mode_t type = entry.st.st_mode;
    if (S_ISDIR(type)) return Error{ErrorCode::bad_path, "the note path names a folder"};
    if (S_ISREG(type)) return regular_target(vault, entry);
    if (!S_ISLNK(type)) return Error{ErrorCode::not_found, "note not found"};
    if (hops == 3) return Error{ErrorCode::conflict, "the note keeps changing; try again"};
    // A symbolic link: the write goes to the note it leads to, which must be
    // inside the vault; when that note was replaced meanwhile, look again.
    auto next = follow_link(vault, resolved);
    if (next.failed()) return next.error();
    resolved = next.value() ? std::move(*next.value()) : std::string(path);
  }
}

namespace {

Error taken_name(const std::string& prefix) {
  return Error{ErrorCode::conflict, "cannot create the folder " + prefix + ": something else has that name"};
}

// Notes `component`, a folder just made in the open folder `dir`, among
// the folders that the target's create made.
Result<void> record_made(WriteTarget& target, int dir, const std::string& component, const std::string& prefix) {
  if (target.made_base) {
    target.made_path += '/';
  } else {
    const int base = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (base < 0) {
      const int err = errno;
      ::unlinkat(dir, component.c_str(), AT_REMOVEDIR);
      return file_failure("cannot create the folder " + prefix, err);
    }
    target.made_base = Fd(base);
  }
  target.made_path += component;
  return {};
}

// Makes the folder `component` (the vault's folder `prefix`) in the open
// folder `dir` unless it is there, and opens it: a folder just made is
// opened without following links, so it is a real folder.
Result<Fd> make_folder(const Vault& vault, int dir, const std::string& component, const std::string& prefix,
                       WriteTarget& target) {
  if (::mkdirat(dir, component.c_str(), 0777) == 0) {
    if (auto made = record_made(target, dir, component, prefix); made.failed()) return made.error();
  } else if (const int err = errno; err != EEXIST) {
    return file_failure("cannot create the folder " + prefix, err);
  } else if (!target.made_base) {
    // Made by someone else in the meantime: look it up beneath the vault.
    auto next = open_beneath(vault.dir.get(), prefix, O_RDONLY | O_DIRECTORY);
    if (next.failed()) return taken_name(prefix);
    return next;
  } else {
    target.made_path += '/';
    target.made_path += component;
  }
  const int next = ::openat(dir, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (next < 0) {
    const int err = errno;
    if (err == ENOTDIR || err == ELOOP) return taken_name(prefix);
    return file_failure("cannot open the folder " + prefix, err);
  }
  return Fd(next);
}

// The end of the component of `folder` that begins at `start`.
std::size_t component_end(std::string_view folder, std::size_t start) {
  const std::size_t slash = folder.find('/', start);
  return slash == std::string_view::npos ? folder.size() : slash;
}

// The deepest of the folders on the way to `folder` that exist, opened
// beneath the vault, and where the first missing one begins in `folder`
// (past its end when none is missing: made by someone else meanwhile).
struct Existing {
  Fd dir;
  std::size_t missing = 0;
};

Result<Existing> open_existing_part(const Vault& vault, std::string_view folder) {
  auto root = open_folder(vault, {});
  if (root.failed()) return root.error();
  Existing existing{std::move(root.value()), 0};
  for (;;) {
    const std::size_t end = component_end(folder, existing.missing);
    auto next = open_beneath(vault.dir.get(), folder.substr(0, end), O_RDONLY | O_DIRECTORY);
    if (next.failed()) {
      if (next.error().code != ErrorCode::not_found) return next.error();
      return existing;
    }
    existing.dir = std::move(next.value());
    existing.missing = end + 1;
    if (end == folder.size()) return existing;
  }
}

// Opens the folder of a new note, making the missing folders on the way,
// each inside the one made before it.
Result<void> open_new_folder(const Vault& vault, std::string_view folder, WriteTarget& target) {
  auto whole = open_folder(vault, folder);
  if (!whole.failed()) {
    target.folder = std::move(whole.value());
    return {};
  }
  if (whole.error().code != ErrorCode::not_found) return whole.error();
  auto existing = open_existing_part(vault, folder);
  if (existing.failed()) return existing.error();
  Fd dir = std::move(existing.value().dir);
  for (std::size_t start = existing.value().missing; start < folder.size();) {
    const std::size_t end = component_end(folder, start);
    auto next = make_folder(vault, dir.get(), std::string(folder.substr(start, end - start)),
                            std::string(folder.substr(0, end)), target);
    if (next.failed()) return next.error();
    dir = std::move(next.value());
    start = end + 1;
  }
  target.folder = std::move(dir);
  return {};
}

// Opens (or makes) the folder of the new note `name` in `folder` and checks
// that the note may go there.
Result<void> place_new_note(const Vault& vault, std::string_view folder, WriteTarget& target) {
  if (auto opened = open_new_folder(vault, folder, target); opened.failed()) return opened;
  const auto real_folder = relative_real_path(vault, target.folder.get());
  target.real_path = join(real_folder ? *real_folder : std::string(folder), target.name);
  if (note_path_problem(target.real_path)) return not_a_note();
  struct stat st {};
  if (::fstatat(target.folder.get(), target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return Error{ErrorCode::conflict, "note already exists"};
  }
  if (errno != ENOENT) return file_failure("cannot examine the note", errno);
  return {};
}

}  // namespace

Result<WriteTarget> prepare_new_note(const Vault& vault, std::string_view path) {
  if (auto problem = note_path_problem(path)) return Error{ErrorCode::bad_path, *problem};
  std::string_view folder;
  std::string_view name;
  split(path, folder, name);
  WriteTarget target;
  target.mode = 0666;
  target.name = std::string(name);
  if (auto placed = place_new_note(vault, folder, target); placed.failed()) {
    remove_new_folders(target);
    return placed.error();
  }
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
  if (auto read = read_note_file(fd, max_bytes, content); read.failed()) return read.error();
  return content;
}

namespace {

// Writes `content` beside the note and renames it to the note's name,
// replacing the note or (with `no_replace`) refusing when there is one.
Result<void> put_note(const WriteTarget& target, std::string_view content, atomic_file::Placement how) {
  const bool create = how == atomic_file::Placement::no_replace;
  auto temporary = write_temporary(target, content, create ? atomic_file::Mode::less_umask : atomic_file::Mode::exact);
  if (temporary.failed()) return temporary.error();
  if (auto placed = temporary.value().place(target.name, how); placed.failed()) {
    if (create && placed.error().code == ErrorCode::conflict) return Error{ErrorCode::conflict, "note already exists"};
    return file_failure("cannot put the note in place", placed.error());
  }
  return {};
}

}  // namespace

Result<void> replace_note(const WriteTarget& target, std::string_view content) {
  return put_note(target, content, atomic_file::Placement::replace);
}

Result<void> create_note(const WriteTarget& target, std::string_view content) {
  return put_note(target, content, atomic_file::Placement::no_replace);
}

namespace {

// The entry at `path` (checked here) that a move or a trash takes away: a
// regular file or a symbolic link, in its folder opened beneath the vault.
Result<Entry> movable_note(const Vault& vault, std::string_view path) {
  if (auto problem = note_path_problem(path)) return Error{ErrorCode::bad_path, *problem};
  auto found = look_up(vault, path);
  if (found.failed()) return found.error();
  const mode_t type = found.value().st.st_mode;
  if (S_ISDIR(type)) return Error{ErrorCode::bad_path, "the note path names a folder"};
  if (!S_ISREG(type) && !S_ISLNK(type)) return Error{ErrorCode::not_found, "note not found"};
  return found;
}

// The name of the `n`th try for `name` in the trash: "name.md", then
// "name 2.md", "name 3.md", ...
std::string numbered(std::string_view name, unsigned n) {
  if (n == 1) return std::string(name);
  const std::string_view stem = name.substr(0, name.size() - 3);
  return std::string(stem) + " " + std::to_string(n) + std::string(name.substr(name.size() - 3));
}

}  // namespace

Result<void> move_note(const Vault& vault, std::string_view from, std::string_view to) {
  auto source = movable_note(vault, from);
  if (source.failed()) return source.error();
  auto target = prepare_new_note(vault, to);
  if (target.failed()) return target.error();
  WriteTarget& t = target.value();
  const WriteTarget& s = source.value().target;
  if (::renameat2(s.folder.get(), s.name.c_str(), t.folder.get(), t.name.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    remove_new_folders(t);
    if (err == EEXIST) return Error{ErrorCode::conflict, "note already exists"};
    if (err == ENOENT) return Error{ErrorCode::not_found, "note not found"};
    return file_failure("cannot move the note", err);
  }
  return {};
}

Result<std::string> trash_note(const Vault& vault, std::string_view path) {
  auto source = movable_note(vault, path);
  if (source.failed()) return source.error();
  const WriteTarget& s = source.value().target;
  std::string_view folder;
  std::string_view name;
  split(path, folder, name);
  const std::string trash_folder = folder.empty() ? std::string(".trash") : ".trash/" + std::string(folder);
  WriteTarget t;
  if (auto opened = open_new_folder(vault, trash_folder, t); opened.failed()) {
    remove_new_folders(t);
    return opened.error();
  }
  constexpr unsigned TRIES = 10000;
  for (unsigned n = 1; n <= TRIES; ++n) {
    const std::string placed = numbered(name, n);
    if (::renameat2(s.folder.get(), s.name.c_str(), t.folder.get(), placed.c_str(), RENAME_NOREPLACE) == 0) {
      return trash_folder + "/" + placed;
    }
    const int err = errno;
    if (err == EEXIST) continue;
    remove_new_folders(t);
    if (err == ENOENT) return Error{ErrorCode::not_found, "note not found"};
    return file_failure("cannot move the note to the trash", err);
  }
  remove_new_folders(t);
  return Error{ErrorCode::conflict, "no free name for the note in the trash"};
}

std::size_t remove_stale_temporaries(const Vault& vault) {
  std::size_t removed = 0;
  for_each_entry(vault, [&](int folder, const std::string&, std::string_view name, unsigned char type) {
    if (type != DT_REG || !atomic_file::is_temporary_name(name)) return;
    if (atomic_file::remove_if_unheld(folder, std::string(name))) ++removed;
  });
  return removed;
}

std::mutex& WriteLocks::for_note(std::string_view vault_id, std::string_view real_path) {
  const std::uint64_t hash = fnv1a64(vault_id) ^ (fnv1a64(real_path) * 31);
  return stripes_[hash % stripes_.size()];
}

}  // namespace ledrix::headless
