#pragma once

// A real ledrix-headless started in the background for a test: its own
// HOME (XDG_CONFIG_HOME unset, so the discovery file is the one under it),
// its standard output and errors in files there, ready once it says that it
// serves; then its port and token, requests of its own, its memory as the
// kernel counts it, and its stop.

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "subprocess.hpp"

namespace ledrix::test {

class HeadlessProcess {
 public:
  // Starts the ledrix-headless of this build with `args`; its output goes
  // to HOME/<name>.out and HOME/<name>.err.
  HeadlessProcess(const std::filesystem::path& home, const std::vector<std::string>& args,
                  const std::string& name = "server");

  // Waits until it says that it serves, which it does once its discovery
  // record is published, and reads its port and token from the record;
  // false when it ended first, or `limit` passed.
  bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // True once wait_ready has read its record.
  bool ready() const { return port_ != 0; }
  // True once its output says that it serves.
  bool serving() const;

  // The process: see Child.
  pid_t pid() const { return child_.pid(); }
  bool ended() { return child_.ended(); }
  int wait_exit() { return child_.wait_exit(); }
  int stop(int sig = SIGTERM) { return child_.stop(sig); }
  int exit_code() const { return child_.exit_code(); }

  // Of its discovery record, once ready.
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  // Where it publishes its record.
  std::filesystem::path discovery_path() const;

  std::string out() const;
  std::string err() const;

  // A request to it with its token, its head closed: Host 127.0.0.1 and the
  // port, "Connection: close".
  std::string request(const std::string& method, const std::string& target) const;
  // The reply to a GET of `target`, head and body, as far as it came within
  // `limit`.
  std::string get(const std::string& target, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // A line of /proc/<pid>/status in bytes ("VmHWM", "VmRSS"); 0 when absent
  // or once it has ended.
  std::uint64_t status_bytes(const std::string& key) const;

 private:
  std::filesystem::path home_;
  std::filesystem::path out_;
  std::filesystem::path err_;
  Child child_;
  std::uint16_t port_ = 0;
  std::string token_;
};

}  // namespace ledrix::test
