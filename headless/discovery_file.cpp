/*
 * Publishes the record that names a server's port and token, and tells whether an existing record
 * still has a live server behind it. The publish lock is opened by one call and taken by another;
 * neither is_served nor publish_discovery takes it, so a caller that needs the two to be one step
 * must hold it around both. Publishing returns a DiscoveryFile with the device and inode of the
 * file written, which remove() compares before it unlinks anything.
 */
#include "headless/discovery_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "ledrix_lib/atomic_file.hpp"
#include "ledrix_lib/fd.hpp"
#include "ledrix_lib/listener_owner.hpp"
#include "ledrix_lib/loopback_http.hpp"
#include "ledrix_lib/platform.hpp"

namespace ledrix::headless {
namespace {

namespace fs = std::filesystem;

// Tries each prefix of the path in turn, for "/a/b" first "/", then "/a", then "/a/b". EEXIST is
// the normal answer for a folder that is there, and such a folder keeps its mode.
Result<void> make_folders(const fs::path& dir) {
  fs::path current;
  for (const fs::path& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error{ErrorCode::io, "cannot create " + current.native() + ": " + platform::os_error_text(errno)};
    }
  }
  return {};
}

}  // namespace

Result<std::string> make_token() {
  unsigned char bytes[32];
  std::size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on from `got`
  // until all 32 are there.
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
    // High half first, so the byte 0x3f gives "3f" and the token has 64 digits.
    token += HEX[b >> 4];
    token += HEX[b & 15];
  }
  return token;
}

bool is_served(const mcp::discovery::CliJson& record) {
  // A socket of another user on the port is no server of ours, and the
  // token is not sent there: the file is stale.
  if (!listener_owner::is_ours(record.port)) return false;
  loopback_http::Request ping;
  ping.target = "/v1/ping";
  ping.authorization = "Bearer " + record.token;
  loopback_http::Timeouts timeouts;
  // Each stage has its own limit, so a listener that accepts the connection and then stays silent
  // cannot hold up the caller for long.
  timeouts.connect = std::chrono::milliseconds(500);
  timeouts.head = std::chrono::milliseconds(1000);
  timeouts.body = std::chrono::milliseconds(500);
  const auto reply = loopback_http::exchange(record.port, std::move(ping), timeouts);
  // Any outcome other than a reply counts as not served, and so does a reply with another status,
  // such as a refused token.
  const auto* answer = std::get_if<loopback_http::Reply>(&reply);
  return answer != nullptr && answer->status == 200;
}

Result<DiscoveryFile> publish_discovery(const fs::path& path, const mcp::discovery::CliJson& record) {
  const fs::path dir = path.parent_path();
  if (auto made = make_folders(dir); made.failed()) return made.error();
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return Error{ErrorCode::io, "cannot open " + dir.native() + ": " + platform::os_error_text(errno)};
  // Owns dir_fd from here on, so every return below closes it; the temporary file is created
  // through that descriptor.
  const Fd folder(dir_fd);

  // Private whatever the file-creation mask.
  auto created = atomic_file::Temporary::create(dir_fd, 0600, atomic_file::Mode::exact);
  if (created.failed()) {
    return Error{ErrorCode::io, "cannot create a file in " + dir.native() + ": " + created.error().message};
  }
  atomic_file::Temporary& temporary = created.value();
  // Its identity lets remove() tell it from a successor's file.
  struct stat st {};
  // The identity is taken before the rename, which keeps the inode. Each later step runs only if
  // the one before succeeded, and the first error is the one reported.
  Result<void> written = ::fstat(temporary.fd(), &st) != 0 ? platform::os_error(errno) : Result<void>{};
  if (!written.failed()) written = temporary.finish(mcp::discovery::encode_cli_json(record));
  if (!written.failed()) written = temporary.place(path.filename().native(), atomic_file::Placement::replace);
  if (written.failed()) return Error{ErrorCode::io, "cannot write " + path.native() + ": " + written.error().message};
  return DiscoveryFile(path, st.st_dev, st.st_ino);
}

fs::path publish_lock_path(const fs::path& path) { return fs::path(path.native() + ".lock"); }

Result<Fd> open_publish_lock(const fs::path& path) {
  // A lock file left by an earlier run is opened again. Its presence means nothing; only the lock
  // on it counts.
  if (auto made = make_folders(path.parent_path()); made.failed()) return made.error();
  const fs::path lock_path = publish_lock_path(path);
  // O_NONBLOCK: a named pipe planted under the name must not hang the start.
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!lock) return Error{ErrorCode::io, "cannot open " + lock_path.native() + ": " + platform::os_error_text(errno)};
  struct stat st {};
  if (::fstat(lock.get(), &st) != 0) {
    return Error{ErrorCode::io, "cannot open " + lock_path.native() + ": " + platform::os_error_text(errno)};
  }
  if (!S_ISREG(st.st_mode)) return Error{ErrorCode::io, "cannot open " + lock_path.native() + ": not a regular file"};
  return lock;
}

Result<bool> try_publish_lock(const Fd& lock, const fs::path& lock_path) {
  for (;;) {
    // The lock belongs to this opening of the file, so a second opening conflicts with it even
    // within one process. A signal only leads to another try.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) {
      return Error{ErrorCode::io, "cannot lock " + lock_path.native() + ": " + platform::os_error_text(errno)};
    }
  }
}

void DiscoveryFile::remove() const {
  // A default-constructed object has published nothing.
  if (path_.empty()) return;
  struct stat st {};
  // lstat looks at the name itself and not at what a link points to. A file renamed over the path
  // by another server has a different inode and is left in place.
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
}

}  // namespace ledrix::headless
