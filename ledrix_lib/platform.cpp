#include "ledrix_lib/platform.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ledrix_build_config.hpp"

namespace ledrix::platform {
namespace {

// Home directory of the current user id in the account database.
//
// A statically linked glibc program cannot load NSS modules reliably, so the
// static build reads the local account file with fgetpwent_r, which parses the
// passwd format without NSS. The dynamic build asks NSS through getpwuid_r and
// so also finds accounts from other sources.
std::optional<std::filesystem::path> account_home() {
  const uid_t uid = getuid();
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::optional<std::filesystem::path> home;
  if constexpr (build::STATIC_LINK) {
    std::FILE* file = std::fopen("/etc/passwd", "re");
    if (file == nullptr) return std::nullopt;
    while (fgetpwent_r(file, &entry, buffer.data(), buffer.size(), &found) == 0) {
      if (found != nullptr && found->pw_uid == uid) {
        if (found->pw_dir != nullptr && found->pw_dir[0] != '\0') home = found->pw_dir;
        break;
      }
    }
    std::fclose(file);
  } else {
    for (;;) {
      const int rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
      if (rc == ERANGE && buffer.size() < (1U << 20)) {
        buffer.resize(buffer.size() * 2);
        continue;
      }
      if (rc == 0 && found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
        home = found->pw_dir;
      }
      break;
    }
  }
  return home;
}

}  // namespace

std::optional<std::filesystem::path> home_directory() {
  const char* env = std::getenv("HOME");
  if (env != nullptr && env[0] != '\0') return std::filesystem::path(env);
  return account_home();
}

std::optional<std::filesystem::path> user_config_directory() {
#if defined(__APPLE__)
  auto home = home_directory();
  if (!home) return std::nullopt;
  return *home / "Library/Application Support";
#else
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg);
  auto home = home_directory();
  if (!home) return std::nullopt;
  return *home / ".config";
#endif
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

int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int read_all(int fd, std::string& out) {
  // A regular file says how much is coming; reserving that up front keeps a
  // large note from being copied while the string grows.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(out.size() + static_cast<std::size_t>(st.st_size));
  }
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace ledrix::platform
