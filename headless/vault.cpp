#include "headless/vault.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "ledrix_lib/platform.hpp"
#include "ledrix_lib/text.hpp"

namespace ledrix::headless {
namespace {

namespace fs = std::filesystem;

// The kernel's own confinement: every component, symbolic links included,
// must resolve beneath `root`. ENOSYS when the kernel lacks openat2.
int openat2_beneath(int root, const char* path, int flags) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, root, path, &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

// Without openat2: walk the components with O_NOFOLLOW, which refuses every
// symbolic link (stricter than needed, never looser).
int walk_nofollow(int root, std::string_view path, int flags) {
  Fd current;
  int dir = root;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string component(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) {
      return ::openat(dir, component.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0);
    }
    const int next = ::openat(dir, component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    current = Fd(next);
    dir = next;
    start = slash + 1;
  }
}

bool ends_with_md(std::string_view name) {
  if (name.size() < 4) return false;
  const std::string_view ext = name.substr(name.size() - 3);
  return ext[0] == '.' && (ext[1] | 0x20) == 'm' && (ext[2] | 0x20) == 'd';
}

void walk(int root, int dir_fd, const std::string& prefix, std::vector<std::string>& out) {
  // A descriptor of its own: a duplicate would share the directory offset.
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.empty() || name[0] == '.') continue;
    // A name that is not UTF-8 text could not be named in a request.
    if (!text::is_valid_utf8(name)) continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
    }
    std::string relative = prefix;
    relative += name;
    if (type == DT_DIR) {
      const int sub = ::openat(dir_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      Fd owned(sub);
      walk(root, sub, relative + '/', out);
    } else if (ends_with_md(name)) {
      if (type == DT_REG) {
        out.push_back(std::move(relative));
      } else if (type == DT_LNK) {
        // A link is a note when it resolves, inside the vault, to a file.
        auto opened = open_beneath(root, relative, O_PATH);
        struct stat st {};
        if (auto* fd_ptr = std::get_if<Fd>(&opened);
            fd_ptr != nullptr && ::fstat(fd_ptr->get(), &st) == 0 && S_ISREG(st.st_mode)) {
          out.push_back(std::move(relative));
        }
      }
    }
  }
  ::closedir(dir);
}

}  // namespace

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string slug(std::string_view name) {
  std::string out;
  bool pending_dash = false;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) {
      if (pending_dash && !out.empty()) out += '-';
      pending_dash = false;
      if (out.size() >= 40) break;
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    } else {
      pending_dash = true;
    }
  }
  if (out.empty()) out = "vault";
  return out;
}

std::string vault_id(const fs::path& canonical) {
  const std::uint64_t hash = fnv1a64(canonical.native());
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>((hash >> 32) ^ (hash & 0xffffffffULL)));
  return slug(canonical.filename().native()) + "-" + hex;
}

Result<Vault> open_vault(const std::string& dir) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(dir, ec);
  if (ec) return Error{"cannot use " + dir + " as a vault: " + ec.message()};
  const int fd = ::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return Error{"cannot use " + dir + " as a vault: " + platform::os_error_text(errno)};
  }
  Vault vault;
  vault.dir = Fd(fd);
  vault.path = canonical;
  vault.name = canonical.filename().native();
  if (vault.name.empty()) vault.name = canonical.native();
  if (!text::is_valid_utf8(vault.path.native())) {
    return Error{"cannot use " + dir + " as a vault: its path is not valid UTF-8"};
  }
  vault.id = vault_id(canonical);
  return vault;
}

std::optional<std::string> note_path_problem(std::string_view path) {
  if (path.empty()) return "the note path is empty";
  if (path.find('\0') != std::string_view::npos) return "the note path contains a NUL byte";
  if (path.front() == '/') return "the note path must be relative to the vault";
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view component =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (component.empty()) return "the note path has an empty component";
    if (component == "." || component == "..") return "the note path may not contain \".\" or \"..\"";
    if (slash == std::string_view::npos) return std::nullopt;
    start = slash + 1;
  }
}

Outcome<Fd> open_beneath(int root, std::string_view path, int flags) {
  const std::string p(path);
  int fd = openat2_beneath(root, p.c_str(), flags);
  if (fd < 0 && errno == ENOSYS) fd = walk_nofollow(root, path, flags);
  if (fd >= 0) return Fd(fd);
  switch (errno) {
    case ENOENT:
    case ENOTDIR:
      return Failure{404, "note not found"};
    case EXDEV:
    case ELOOP:
      return Failure{400, "the note path leads outside the vault"};
    case ENAMETOOLONG:
      return Failure{400, "the note path is too long"};
    case EISDIR:
      return Failure{400, "the note path names a folder"};
    case EACCES:
    case EPERM:
      return Failure{403, "permission denied: " + platform::os_error_text(errno)};
    default:
      return Failure{500, "cannot open the note: " + platform::os_error_text(errno)};
  }
}

Outcome<std::string> read_note(const Vault& vault, std::string_view path) {
  if (auto problem = note_path_problem(path)) return Failure{400, *problem};
  auto opened = open_beneath(vault.dir.get(), path, O_RDONLY | O_NONBLOCK);
  if (auto* failure = std::get_if<Failure>(&opened)) return *failure;
  const Fd fd = std::move(std::get<Fd>(opened));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Failure{500, platform::os_error_text(errno)};
  if (S_ISDIR(st.st_mode)) return Failure{400, "the note path names a folder"};
  if (!S_ISREG(st.st_mode)) return Failure{404, "note not found"};
  std::string content;
  if (const int err = platform::read_all(fd.get(), content); err != 0) {
    return Failure{500, "cannot read the note: " + platform::os_error_text(err)};
  }
  if (!text::is_valid_utf8(content)) return Failure{415, "the note is not valid UTF-8 text"};
  return content;
}

std::vector<std::string> list_notes(const Vault& vault) {
  std::vector<std::string> notes;
  walk(vault.dir.get(), vault.dir.get(), "", notes);
  std::sort(notes.begin(), notes.end());
  return notes;
}

}  // namespace ledrix::headless
