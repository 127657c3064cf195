#include "ledrix_lib/platform.hpp"

#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ledrix_build_config.hpp"
#include "ledrix_lib/huge_pages.hpp"

namespace ledrix::platform {
namespace {

// The largest buffer one account entry may need; a longer line is passed over.
constexpr std::size_t MAX_ENTRY_BUFFER = 16U << 20;

// Skips the rest of the line the stream is in.
void skip_line(std::FILE* file) {
  for (int c = std::getc(file); c != EOF && c != '\n'; c = std::getc(file)) {
  }
}

// Home directory of the current user id in the account database.
//
// A statically linked glibc program cannot load NSS modules reliably, so the
// static build reads the local account file with fgetpwent_r, which parses the
// passwd format without NSS. The dynamic build asks NSS through getpwuid_r and
// so also finds accounts from other sources.
std::optional<std::filesystem::path> account_home() {
  const uid_t uid = getuid();
  if constexpr (build::STATIC_LINK) {
    return home_in_account_file("/etc/passwd", uid);
  } else {
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    for (;;) {
      const int rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
      if (rc == ERANGE && buffer.size() < MAX_ENTRY_BUFFER) {
        buffer.resize(buffer.size() * 2);
        continue;
      }
      if (rc == 0 && found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
        return std::filesystem::path(found->pw_dir);
      }
      return std::nullopt;
    }
  }
}

}  // namespace

std::optional<std::filesystem::path> home_in_account_file(const std::filesystem::path& file_path, uid_t uid) {
  std::FILE* file = std::fopen(file_path.c_str(), "re");
  if (file == nullptr) return std::nullopt;
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::optional<std::filesystem::path> home;
  for (;;) {
    const int rc = fgetpwent_r(file, &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) {
      // glibc puts the stream back to the start of the entry, so it can be
      // read again with more room; an absurdly long one is passed over.
      if (buffer.size() < MAX_ENTRY_BUFFER) {
        buffer.resize(buffer.size() * 2);
      } else {
        skip_line(file);
      }
      continue;
    }
    if (rc != 0) break;
    if (found != nullptr && found->pw_uid == uid) {
      if (found->pw_dir != nullptr && found->pw_dir[0] != '\0') home = found->pw_dir;
      break;
    }
  }
  std::fclose(file);
  return home;
}

std::optional<std::filesystem::path> home_directory() {
  const char* env = std::getenv("HOME");
  if (env != nullptr && env[0] != '\0') return std::filesystem::path(env);
  return account_home();
}

std::optional<std::filesystem::path> user_config_directory() {
#if defined(__APPLE__)
  auto home = home_directory();
  if (!home) return std::nullopt;
  return joined(*home, {"Library/Application Support"});
#else
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg);
  auto home = home_directory();
  if (!home) return std::nullopt;
  return joined(*home, {".config"});
#endif
}

std::filesystem::path joined(const std::filesystem::path& dir, std::initializer_list<std::string_view> names) {
  std::string text = dir.native();
  for (const std::string_view name : names) {
    // As operator/ joins a relative name: a separator unless the path is
    // empty or already ends with one.
    if (!text.empty() && text.back() != '/') text += '/';
    text += name;
  }
  return std::filesystem::path(std::move(text));
}

std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns a pointer that may or may not be `buffer`.
  const char* message = strerror_r(error_number, buffer, sizeof buffer);
  std::string text = message;
  text += " (os error ";
  text += std::to_string(error_number);
  text += ')';
  return text;
}

ErrorCode os_error_code(int error_number) {
  switch (error_number) {
    case ENOENT:
    case ENOTDIR:
      return ErrorCode::not_found;
    case EEXIST:
      return ErrorCode::conflict;
    case ENAMETOOLONG:
    case EISDIR:
      return ErrorCode::bad_path;
    case ELOOP:
    case EXDEV:
      return ErrorCode::outside_vault;
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrorCode::forbidden;
    case EFBIG:
      return ErrorCode::too_large;
    case ENOSPC:
    case EDQUOT:
      return ErrorCode::no_space;
    case EMFILE:
    case ENFILE:
    case ENOMEM:
      return ErrorCode::unavailable;
    default:
      return ErrorCode::io;
  }
}

Error os_error(int error_number) { return Error{os_error_code(error_number), os_error_text(error_number)}; }

bool is_os_error(const Error& error, int error_number) { return error == os_error(error_number); }

int wait_until_ready(int fd, short events, Deadline deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline != NO_DEADLINE) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return ETIMEDOUT;
      timeout = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, timeout);
    if (ready > 0) return 0;
    if (ready < 0 && errno != EINTR) return errno;
  }
}

Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = retry_io(fd, POLLOUT, [&] { return ::write(fd, text.data(), text.size()); });
    if (n < 0) return os_error(errno);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> read_all(int fd, std::string& out) {
  // A regular file says how much is coming: room for all of it, and for the
  // read that finds the end, is reserved up front, so a large note read in
  // place (ReadRoom) is never moved while the string grows; from a pipe it
  // grows by doubling.
  struct stat st {};
  const bool known_size = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  if (known_size) out.reserve(out.size() + static_cast<std::size_t>(st.st_size) + 1);
  ReadRoom room(out, std::size_t{256} << 10, known_size);
  for (;;) {
    const std::span<char> piece = room.next();
    const ssize_t n = retry_io(fd, POLLIN, [&] { return ::read(fd, piece.data(), piece.size()); });
    const int error = errno;
    room.keep(piece, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0) return os_error(error);
    if (n == 0) return {};
  }
}

}  // namespace ledrix::platform
