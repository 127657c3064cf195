#include "ledrix_lib/skill_install/safe_io.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ledrix_lib/fd.hpp"
#include "ledrix_lib/platform.hpp"
#include "ledrix_lib/skill_install/content.hpp"
#include "ledrix_lib/text.hpp"

namespace ledrix::skill_install::safe_io {
namespace {

namespace fs = std::filesystem;

constexpr const char* SKILL_DIR_NAME = "use-ledrix";
constexpr const char* SKILL_FILE_NAME = "SKILL.md";

std::error_code os_error(int number) { return {number, std::system_category()}; }

// Whether `p` has a parent in the lexical sense: every path but the empty one
// and a bare root does ("a" has the empty path as its parent).
bool has_parent(const fs::path& p) { return p.has_relative_path(); }

// lstat; 0 or the errno.
int status_of(const fs::path& p, struct stat& st) { return ::lstat(p.c_str(), &st) == 0 ? 0 : errno; }

// The skills directory with its existing part resolved to a canonical path
// and its missing names appended again in their order.
std::variant<fs::path, std::error_code> resolve_skills_directory(const fs::path& skills_dir) {
  fs::path current = skills_dir;
  std::vector<fs::path> missing;
  for (;;) {
    struct stat st {};
    const int err = status_of(current, st);
    if (err == 0) break;
    if (err != ENOENT) return os_error(err);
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
  if (real == nullptr) return os_error(errno);
  fs::path resolved(real);
  std::free(real);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved /= *it;
  return resolved;
}

// Creates `dir` and its missing ancestors with 0777 less the file-creation
// mask. An existing directory (or a link to one) is no error. 0 or the errno.
int make_directories(const fs::path& dir) {
  if (dir.empty()) return 0;
  if (::mkdir(dir.c_str(), 0777) == 0) return 0;
  int err = errno;
  if (err == ENOENT && has_parent(dir)) {
    const fs::path parent = dir.parent_path();
    if (parent != dir) {
      if (const int parent_err = make_directories(parent); parent_err != 0) return parent_err;
      if (::mkdir(dir.c_str(), 0777) == 0) return 0;
      err = errno;
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return err;
}

Error failure(const char* what, int number) {
  return Error{std::string(what) + platform::os_error_text(number)};
}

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
  if (const int err = platform::read_all(fd.get(), existing.text); err != 0) {
    return failure("read failed: ", err);
  }
  if (!text::is_valid_utf8(existing.text)) return Error{"read failed: stream did not contain valid UTF-8"};
  existing.found = true;
  return existing;
}

bool belongs_to_program(std::string_view text) {
  if (text.find(content::SOURCE_MARKER) != std::string_view::npos &&
      text.find(content::MANAGED_MARKER) != std::string_view::npos) {
    return true;
  }
  return content::is_legacy_fingerprint(text);
}

// A name for the temporary file that is unlikely to be taken; O_EXCL makes
// sure it never is.
std::string temporary_name(const std::string& file_name, unsigned attempt) {
  return "." + file_name + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
}

// Writes `document` into the directory `skill_dir` as `file_name`: a new file
// beside it is written, flushed and renamed over it, all relative to a
// descriptor of the directory that was opened without following a link.
Result<WriteOutcome> replace_file(const fs::path& skill_dir, const std::string& file_name,
                                  const std::string& document, WriteOutcome on_success) {
  const fs::path dir_path = skill_dir.empty() ? fs::path(".") : skill_dir;
  Fd dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) {
    const int err = errno;
    // Linux says "not a directory" for a link opened this way, others "too
    // many levels of symbolic links"; look at what is there to tell.
    struct stat st {};
    if ((err == ENOTDIR || err == ELOOP) && status_of(dir_path, st) == 0 && S_ISLNK(st.st_mode)) {
      return WriteOutcome::SkippedSymlink;
    }
    return failure("write failed: ", err);
  }

  std::string temp;
  Fd file;
  for (unsigned attempt = 0;; ++attempt) {
    temp = temporary_name(file_name, attempt);
    file.reset(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file.get() >= 0) break;
    const int err = errno;
    if (err != EEXIST || attempt >= 100) return failure("write failed: ", err);
  }

  const auto abandon = [&](int err) -> Result<WriteOutcome> {
    file.close();
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return failure("write failed: ", err);
  };
  if (const int err = platform::write_all(file.get(), document); err != 0) return abandon(err);
  if (::fsync(file.get()) != 0) return abandon(errno);
  if (const int err = file.close(); err != 0) return abandon(err);

  // The rename would replace a link rather than follow it, but a link at the
  // file belongs to someone else and must stay.
  struct stat st {};
  if (::fstatat(dir.get(), file_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return WriteOutcome::SkippedSymlink;
  }
  if (::renameat(dir.get(), temp.c_str(), dir.get(), file_name.c_str()) != 0) return abandon(errno);
  // Make the rename itself durable. The file is in place whatever this says,
  // and some file systems cannot flush a directory, so a failure is ignored.
  (void)::fsync(dir.get());
  return on_success;
}

Result<WriteOutcome> write_skill(const fs::path& target, const std::function<void()>* before_open) {
  const auto link_test = [&]() -> std::variant<bool, Error> {
    auto linked = has_symlinked_component(target);
    if (const auto* err = std::get_if<std::error_code>(&linked)) return Error{"stat failed: " + error_text(*err)};
    return std::get<bool>(linked);
  };

  auto first = link_test();
  if (auto* err = std::get_if<Error>(&first)) return std::move(*err);
  if (std::get<bool>(first)) return WriteOutcome::SkippedSymlink;

  auto read = read_existing(target);
  if (auto* err = std::get_if<Error>(&read)) return std::move(*err);
  const Existing& existing = std::get<Existing>(read);
  if (existing.is_link) return WriteOutcome::SkippedSymlink;
  if (existing.found && !belongs_to_program(existing.text)) return WriteOutcome::SkippedForeign;

  const fs::path skill_dir = target.parent_path();
  if (const int err = make_directories(skill_dir); err != 0) return failure("mkdir failed: ", err);

  auto second = link_test();
  if (auto* err = std::get_if<Error>(&second)) return std::move(*err);
  if (std::get<bool>(second)) return WriteOutcome::SkippedSymlink;

  if (before_open != nullptr && *before_open) (*before_open)();

  return replace_file(skill_dir, target.filename().string(), content::render_skill(),
                      existing.found ? WriteOutcome::Updated : WriteOutcome::Installed);
}

}  // namespace

std::string error_text(const std::error_code& error) { return platform::os_error_text(error.value()); }

std::variant<bool, std::error_code> has_symlinked_component(const fs::path& target) {
  if (!has_parent(target)) return false;
  const fs::path skill_dir = target.parent_path();
  if (!has_parent(skill_dir)) return false;

  auto resolved = resolve_skills_directory(skill_dir.parent_path());
  if (const auto* err = std::get_if<std::error_code>(&resolved)) return *err;
  const fs::path skill_dir_resolved = std::get<fs::path>(resolved) / SKILL_DIR_NAME;

  struct stat st {};
  int err = status_of(skill_dir_resolved, st);
  if (err == 0 && S_ISLNK(st.st_mode)) return true;
  if (err != 0 && err != ENOENT) return os_error(err);

  err = status_of(skill_dir_resolved / SKILL_FILE_NAME, st);
  if (err == 0) return S_ISLNK(st.st_mode);
  if (err == ENOENT) return false;
  return os_error(err);
}

Result<WriteOutcome> safe_write_skill(const fs::path& target) { return write_skill(target, nullptr); }

namespace testing {

Result<WriteOutcome> safe_write_skill(const fs::path& target, const std::function<void()>& before_open) {
  return write_skill(target, &before_open);
}

}  // namespace testing

}  // namespace ledrix::skill_install::safe_io
