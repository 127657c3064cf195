#pragma once

// Publishing the discovery file that tells the ledrix command where the
// server listens and which token to send.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "ledrix_lib/fd.hpp"
#include "ledrix_lib/mcp/discovery.hpp"
#include "ledrix_lib/result.hpp"

namespace ledrix::headless {

// A fresh bearer token: 32 bytes from the kernel's random source, in hex.
Result<std::string> make_token();

// The published file; remove() takes it away again unless another server has
// replaced it in the meantime.
class DiscoveryFile {
 public:
  DiscoveryFile() = default;
  DiscoveryFile(std::filesystem::path path, dev_t dev, ino_t ino) : path_(std::move(path)), dev_(dev), ino_(ino) {}
  void remove() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// True when a socket of this user listens on the record's port and the
// server there answers GET /v1/ping with 200 and the record's token, within
// about a second. Nothing is sent to another user's socket.
bool is_served(const mcp::discovery::CliJson& record);

// Writes the record at `path`: missing folders are made with mode 0700, the
// text goes to a temporary file created with mode 0600 in the same folder and
// is renamed over `path`, which replaces a symbolic link rather than
// following it.
Result<DiscoveryFile> publish_discovery(const std::filesystem::path& path, const mcp::discovery::CliJson& record);

// The file whose lock lets one server at a time look for a live one and
// publish at the discovery file `path`: "<path>.lock", beside it.
std::filesystem::path publish_lock_path(const std::filesystem::path& path);

// Opens (and creates, with mode 0600 and the missing folders with 0700) the
// lock file of the discovery file `path`, without following a link.
Result<Fd> open_publish_lock(const std::filesystem::path& path);

// Takes the exclusive lock on the open lock file without waiting: false when
// another process holds it. It is held until the descriptor is closed, and
// given up by the kernel when the process ends, however it ends.
Result<bool> try_publish_lock(const Fd& lock, const std::filesystem::path& lock_path);

}  // namespace ledrix::headless
