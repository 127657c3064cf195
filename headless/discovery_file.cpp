#include "headless/discovery_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "ledrix_lib/fd.hpp"
#include "ledrix_lib/loopback_http.hpp"
#include "ledrix_lib/json_text.hpp"
#include "ledrix_lib/platform.hpp"

namespace ledrix::headless {
namespace {

namespace fs = std::filesystem;

Result<bool> make_folders(const fs::path& dir) {
  fs::path current;
  for (const fs::path& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error{"cannot create " + current.native() + ": " + platform::os_error_text(errno)};
    }
  }
  return true;
}

}  // namespace

Result<std::string> make_token() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{"cannot get random bytes: " + platform::os_error_text(errno)};
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += HEX[b >> 4];
    token += HEX[b & 15];
  }
  return token;
}

std::string encode_discovery(const mcp::discovery::CliJson& record) {
  std::string out = "{\"port\":";
  json_text::append_number(out, record.port);
  out += ",\"token\":";
  json_text::append_string(out, record.token);
  out += ",\"version\":";
  json_text::append_string(out, record.version);
  out += ",\"appIdentifier\":";
  json_text::append_string(out, record.appIdentifier);
  out += "}\n";
  return out;
}

bool is_served(const mcp::discovery::CliJson& record) {
  loopback_http::Request ping;
  ping.target = "/v1/ping";
  ping.authorization = "Bearer " + record.token;
  loopback_http::Timeouts timeouts;
  timeouts.connect = std::chrono::milliseconds(500);
  timeouts.head = std::chrono::milliseconds(1000);
  timeouts.body = std::chrono::milliseconds(500);
  const auto reply = loopback_http::exchange(record.port, std::move(ping), timeouts);
  const auto* answer = std::get_if<loopback_http::Reply>(&reply);
  return answer != nullptr && answer->status == 200;
}

Result<DiscoveryFile> publish_discovery(const fs::path& path, const mcp::discovery::CliJson& record) {
  const fs::path dir = path.parent_path();
  if (auto made = make_folders(dir); is_error(made)) return std::get<Error>(made);
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return Error{"cannot open " + dir.native() + ": " + platform::os_error_text(errno)};
  const Fd folder(dir_fd);

  auto token = make_token();  // only used for a unique temporary name
  if (auto* e = std::get_if<Error>(&token)) return *e;
  const std::string temporary = "." + path.filename().native() + "." + std::get<std::string>(token).substr(0, 16);
  const int fd = ::openat(dir_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error{"cannot create a file in " + dir.native() + ": " + platform::os_error_text(errno)};
  Fd file(fd);
  int err = ::fchmod(fd, 0600) != 0 ? errno : 0;
  if (err == 0) err = platform::write_all(fd, encode_discovery(record));
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  struct stat st {};
  if (err == 0 && ::fstat(fd, &st) != 0) err = errno;
  if (err == 0 && ::close(file.release()) != 0) err = errno;
  if (err == 0 && ::renameat(dir_fd, temporary.c_str(), dir_fd, path.filename().c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlinkat(dir_fd, temporary.c_str(), 0);
    return Error{"cannot write " + path.native() + ": " + platform::os_error_text(err)};
  }
  ::fsync(dir_fd);
  return DiscoveryFile(path, st.st_dev, st.st_ino);
}

void DiscoveryFile::remove() const {
  if (path_.empty()) return;
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
}

}  // namespace ledrix::headless
