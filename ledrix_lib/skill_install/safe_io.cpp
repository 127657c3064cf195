#include "ledrix_lib/skill_install/safe_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "ledrix_lib/atomic_file.hpp"
#include "ledrix_lib/fd.hpp"
#include "ledrix_lib/platform.hpp"
#include "ledrix_lib/skill_install/content.hpp"
#include "ledrix_lib/text.hpp"

namespace ledrix::skill_install::safe_io {
namespace {

namespace fs = std::filesystem;

using testing::Hooks;

constexpr const char* SKILL_DIR_NAME = "use-ledrix";
constexpr const char* SKILL_FILE_NAME = "SKILL.md";

// The error of a failed look at a path: not_found for a missing file, io
// otherwise, with the system's text.
Error stat_error(int number) {
  return Error{number == ENOENT ? ErrorCode::not_found : ErrorCode::io, platform::os_error_text(number)};
}

// Whether `p` has a parent in the lexical sense: every path but the empty one
// and a bare root does ("a" has the empty path as its parent).
bool has_parent(const fs::path& p) { return p.has_relative_path(); }

// lstat; the error is stat_error's.
Result<void> status_of(const fs::path& p, struct stat& st) {
  if (::lstat(p.c_str(), &st) != 0) return stat_error(errno);
  return {};
}

bool missing_file(const Result<void>& looked) { return looked.failed() && looked.error().code == ErrorCode::not_found; }

// The skills directory with its existing part resolved to a canonical path
// and its missing names appended again in their order.
Result<fs::path> resolve_skills_directory(const fs::path& skills_dir) {
  fs::path current = skills_dir;
  std::vector<fs::path> missing;
  for (;;) {
    struct stat st {};
    auto looked = status_of(current, st);
    if (!looked.failed()) break;
    if (!missing_file(looked)) return looked.error();
    if (current.filename().empty() && current.has_relative_path()) {
      // A trailing separator: the name is the component before it.
      current = current.parent_path();
      continue;
    }
    fs::path name = current.filename();
    if (name.empty() || name == "..") break;
    missing.push_back(std::move(name));
    fs::path parent = current.parent_path();
    if (parent == current) break;
    current = std::move(parent);
  }

  // realpath fails for a path that does not exist, the empty one included.
  char* real = ::realpath(current.c_str(), nullptr);
  if (real == nullptr) return stat_error(errno);
  fs::path resolved(real);
  std::free(real);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved /= *it;
  return resolved;
}

// Creates `dir` and its missing ancestors with 0777 less the file-creation
// mask. An existing directory (or a link to one) is no error. The error is
// platform::os_error of the failed mkdir.
Result<void> make_directories(const fs::path& dir) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == ENOENT && has_parent(dir)) {
    const fs::path parent = dir.parent_path();
    if (parent != dir) {
      if (auto made = make_directories(parent); made.failed()) return made;
      if (::mkdir(dir.c_str(), 0777) == 0) return {};
      err = errno;
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return platform::os_error(err);
}

Error failure(const char* what, int number) { return Error{std::string(what) + platform::os_error_text(number)}; }
Error failure(const char* what, const Error& cause) { return Error{std::string(what) + cause.message}; }

// The existing SKILL.md: its text, none, or a link that turned up since the
// link test.
struct Existing {
  bool found = false;
  bool is_link = false;
  std::string text;
};

Result<Existing> read_existing(const fs::path& target) {
  Existing existing;
  // O_NONBLOCK: a named pipe planted here reads as empty instead of blocking.
  Fd fd(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ENOENT) return existing;
    if (err == ELOOP) {
      existing.is_link = true;
      return existing;
    }
    return failure("read failed: ", err);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failure("read failed: ", errno);
  if (S_ISDIR(st.st_mode)) return failure("read failed: ", EISDIR);
  // Anything but a regular file (a named pipe, a device) holds no skill of
  // ours; it reads as empty, without waiting for a writer.
  existing.found = true;
  if (!S_ISREG(st.st_mode)) return existing;
  if (auto read = platform::read_all(fd.get(), existing.text); read.failed()) {
    return failure("read failed: ", read.error());
  }
  if (!text::is_valid_utf8(existing.text)) return Error{"read failed: stream did not contain valid UTF-8"};
  return existing;
}

bool belongs_to_program(std::string_view text) {
  if (text.find(content::SOURCE_MARKER) != std::string_view::npos &&
      text.find(content::MANAGED_MARKER) != std::string_view::npos) {
    return true;
  }
  return content::is_legacy_fingerprint(text);
}

// The skill directory, opened without following a link. Reading it is not
// needed, so a directory with write and search permission only (0300) is
// opened as a path; a directory that can be read is opened for reading, so
// that it can be flushed after the rename.
Result<Fd> open_directory(const fs::path& dir_path) {
  Fd dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0 && errno == EACCES)
    dir.reset(::open(dir_path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return platform::os_error(errno);
  return dir;
}

using atomic_file::Placement;
using atomic_file::Temporary;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The outcome that ends a write early, or nothing when it goes on.
using Early = std::optional<Result<WriteOutcome>>;

// Writes the document through the descriptor of the existing file, as a
// plain write would: the fallback when the directory takes no new file or a
// replacement could not keep the file's owner.
Result<WriteOutcome> write_in_place(int file, const std::string& document) {
  if (::ftruncate(file, 0) != 0) return failure("write failed: ", errno);
  if (auto written = platform::write_all(file, document); written.failed()) {
    return failure("write failed: ", written.error());
  }
  if (::fsync(file) != 0) return failure("write failed: ", errno);
  return WriteOutcome::Updated;
}

WriteOutcome planted(const struct stat& found) {
  return S_ISLNK(found.st_mode) ? WriteOutcome::SkippedSymlink : WriteOutcome::SkippedForeign;
}

// The outcome of a new file put in place where the file examined before
// (or, without one, nothing) was.
WriteOutcome placed(const struct stat* examined) {
  return examined != nullptr ? WriteOutcome::Updated : WriteOutcome::Installed;
}

// After the exchange the replaced file has the temporary's name: when it is
// not the file examined before (a link or another file planted meanwhile),
// it is put back.
Result<WriteOutcome> check_exchanged(int dir, Temporary& temp, const std::string& file_name,
                                     const struct stat& examined) {
  struct stat replaced {};
  WriteOutcome outcome = WriteOutcome::Updated;  // the old file goes with the temporary name
  if (::fstatat(dir, temp.name().c_str(), &replaced, AT_SYMLINK_NOFOLLOW) == 0 && !same_file(replaced, examined)) {
    (void)temp.exchange(file_name);
    outcome = planted(replaced);
  }
  // Some file systems (or a directory opened as a path) cannot flush a
  // directory; the files are in place whatever this says.
  (void)::fsync(dir);
  return outcome;
}

// A file system without the atomic renames: look once more, then rename.
Result<WriteOutcome> rename_after_look(int dir, Temporary& temp, const std::string& file_name,
                                       const struct stat* examined) {
  struct stat found {};
  if (::fstatat(dir, file_name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 &&
      (examined == nullptr || !same_file(found, *examined))) {
    return planted(found);
  }
  if (auto renamed = temp.place(file_name, Placement::replace); renamed.failed()) {
    return failure("write failed: ", renamed.error());
  }
  return placed(examined);
}

// What the file system answers a rename it does not offer with.
bool unsupported(const Error& err) { return platform::is_os_error(err, EINVAL) || platform::is_os_error(err, ENOSYS); }

// Puts the finished temporary file in place of `file_name`. An existing file
// is exchanged with it, so what was replaced can be checked and put back.
// Where there was none, the placement refuses to replace anything that
// turned up since.
Result<WriteOutcome> place(int dir, Temporary& temp, const std::string& file_name, const struct stat* examined,
                           const Hooks& hooks) {
  if (hooks.before_rename) hooks.before_rename();
  if (examined != nullptr) {
    auto exchanged = temp.exchange(file_name);
    if (!exchanged.failed()) return check_exchanged(dir, temp, file_name, *examined);
    if (unsupported(exchanged.error())) return rename_after_look(dir, temp, file_name, examined);
    if (!platform::is_os_error(exchanged.error(), ENOENT)) return failure("write failed: ", exchanged.error());
  }
  auto linked = temp.place(file_name, Placement::no_replace);
  if (!linked.failed()) return placed(examined);
  const Error& err = linked.error();
  if (platform::is_os_error(err, EEXIST)) {
    struct stat found {};
    if (::fstatat(dir, file_name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) return failure("write failed: ", errno);
    return planted(found);
  }
  // Neither the rename nor a hard link: EPERM and EOPNOTSUPP are how a file
  // system without hard links refuses one.
  if (unsupported(err) || platform::is_os_error(err, EPERM) || platform::is_os_error(err, EOPNOTSUPP)) {
    return rename_after_look(dir, temp, file_name, examined);
  }
  return failure("write failed: ", err);
}

// Opens the skill directory into `dir`: SkippedSymlink when it is a link.
Early open_skill_directory(const fs::path& dir_path, Fd& dir) {
  auto opened = open_directory(dir_path);
  if (opened.failed()) {
    // Linux says "not a directory" for a link opened this way, others "too
    // many levels of symbolic links"; look at what is there to tell.
    const Error& err = opened.error();
    struct stat st {};
    if ((platform::is_os_error(err, ENOTDIR) || platform::is_os_error(err, ELOOP)) &&
        !status_of(dir_path, st).failed() && S_ISLNK(st.st_mode)) {
      return WriteOutcome::SkippedSymlink;
    }
    return failure("write failed: ", err);
  }
  dir = std::move(opened.value());
  return std::nullopt;
}

// The existing file, opened for writing as the plain write would open it
// (without truncating it yet), and its status; no file when it has gone
// since it was read (it is written anew).
struct Current {
  Fd file;
  struct stat st {};
};

Early open_current(int dir, const std::string& file_name, Current& current) {
  current.file.reset(::openat(dir, file_name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!current.file) {
    const int err = errno;
    if (err == ELOOP) return WriteOutcome::SkippedSymlink;
    if (err != ENOENT) return failure("write failed: ", err);
    return std::nullopt;
  }
  if (::fstat(current.file.get(), &current.st) != 0) return failure("write failed: ", errno);
  if (!S_ISREG(current.st.st_mode)) return WriteOutcome::SkippedForeign;
  return std::nullopt;
}

// Gives the temporary file the owner and permission bits of the current
// one; where the owner cannot be kept, the document is written in place.
Early take_over(const Temporary& temp, const Current& current, const std::string& document) {
  struct stat fresh {};
  if (::fstat(temp.fd(), &fresh) != 0) return failure("write failed: ", errno);
  if ((fresh.st_uid != current.st.st_uid || fresh.st_gid != current.st.st_gid) &&
      ::fchown(temp.fd(), current.st.st_uid, current.st.st_gid) != 0) {
    return write_in_place(current.file.get(), document);
  }
  if (::fchmod(temp.fd(), current.st.st_mode & 07777) != 0) return failure("write failed: ", errno);
  return std::nullopt;
}

// Writes `document` to a temporary file in `dir`, flushed, and puts it in
// place of `file_name`.
Result<WriteOutcome> write_beside(int dir, const std::string& file_name, const std::string& document,
                                  const Current& current, const Hooks& hooks) {
  const bool existed = static_cast<bool>(current.file);
  auto created = Temporary::create(dir, 0666);
  if (created.failed()) {
    const Error& err = created.error();
    if (existed && (platform::is_os_error(err, EACCES) || platform::is_os_error(err, EPERM))) {
      return write_in_place(current.file.get(), document);
    }
    return failure("write failed: ", err);
  }
  Temporary& temp = created.value();
  if (existed) {
    if (Early early = take_over(temp, current, document)) return std::move(*early);
  }
  if (auto finished = temp.finish(document); finished.failed()) return failure("write failed: ", finished.error());
  return place(dir, temp, file_name, existed ? &current.st : nullptr, hooks);
}

// Writes `document` into the directory `skill_dir` as `file_name`, all
// relative to a descriptor of the directory opened without following a link.
// The result is what writing the existing file in place would give (an
// existing file that cannot be written is refused; its permission bits and
// owner stay), but the document goes to a new file beside it that is flushed
// and then put in its place, so a failed write leaves the earlier file whole.
Result<WriteOutcome> replace_file(const fs::path& skill_dir, const std::string& file_name, const std::string& document,
                                  bool existed, const Hooks& hooks) {
  Fd dir;
  if (Early early = open_skill_directory(skill_dir.empty() ? fs::path(".") : skill_dir, dir)) return std::move(*early);
  Current current;
  if (existed) {
    if (Early early = open_current(dir.get(), file_name, current)) return std::move(*early);
  }
  return write_beside(dir.get(), file_name, document, current, hooks);
}

// Whether the skill directory or SKILL.md is a link.
Result<bool> link_test(const fs::path& target) {
  auto linked = has_symlinked_component(target);
  if (linked.failed()) return Error{"stat failed: " + linked.error().message};
  return linked.value();
}

Result<WriteOutcome> write_skill(const fs::path& target, const Hooks& hooks) {
  auto first = link_test(target);
  if (first.failed()) return first.error();
  if (first.value()) return WriteOutcome::SkippedSymlink;

  auto read = read_existing(target);
  if (read.failed()) return read.error();
  const Existing& existing = read.value();
  if (existing.is_link) return WriteOutcome::SkippedSymlink;
  if (existing.found && !belongs_to_program(existing.text)) return WriteOutcome::SkippedForeign;

  const fs::path skill_dir = target.parent_path();
  if (auto made = make_directories(skill_dir); made.failed()) return failure("mkdir failed: ", made.error());

  auto second = link_test(target);
  if (second.failed()) return second.error();
  if (second.value()) return WriteOutcome::SkippedSymlink;

  if (hooks.before_open) hooks.before_open();

  return replace_file(skill_dir, target.filename().string(), content::render_skill(), existing.found, hooks);
}

}  // namespace

Result<bool> has_symlinked_component(const fs::path& target) {
  if (!has_parent(target)) return false;
  const fs::path skill_dir = target.parent_path();
  if (!has_parent(skill_dir)) return false;

  auto resolved = resolve_skills_directory(skill_dir.parent_path());
  if (resolved.failed()) return resolved.error();
  const fs::path skill_dir_resolved = resolved.value() / SKILL_DIR_NAME;

  struct stat st {};
  auto looked = status_of(skill_dir_resolved, st);
  if (!looked.failed() && S_ISLNK(st.st_mode)) return true;
  if (looked.failed() && !missing_file(looked)) return looked.error();

  looked = status_of(skill_dir_resolved / SKILL_FILE_NAME, st);
  if (!looked.failed()) return S_ISLNK(st.st_mode);
  if (missing_file(looked)) return false;
  return looked.error();
}

Result<WriteOutcome> safe_write_skill(const fs::path& target) { return write_skill(target, Hooks{}); }

namespace testing {

Result<WriteOutcome> safe_write_skill(const fs::path& target, const Hooks& hooks) { return write_skill(target, hooks); }

}  // namespace testing

}  // namespace ledrix::skill_install::safe_io
