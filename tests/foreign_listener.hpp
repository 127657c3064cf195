#pragma once

// A socket listening on 127.0.0.1 that belongs to another user (nobody),
// as a port named by a stale discovery file may be taken: a small Python
// listener started through setpriv. It answers every connection with a
// made-up "pong" and reports on its standard output how many bytes each
// connection brought, so a test can tell whether anything reached it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

extern char** environ;

namespace ledrix::test {

class ForeignListener {
 public:
  static constexpr const char* SETPRIV = "/usr/bin/setpriv";
  static constexpr const char* PYTHON = "/usr/bin/python3";

  // Why a foreign listener cannot be had here, or empty when it can: it
  // takes setpriv, python3 and root, which the tests run as.
  static std::string unavailable() {
    if (!std::filesystem::exists(SETPRIV)) return "setpriv is missing";
    if (!std::filesystem::exists(PYTHON)) return "python3 is missing";
    if (::geteuid() != 0) return "changing to another user needs root";
    return {};
  }

  ForeignListener() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const char* argv[] = {SETPRIV,          "--reuid", "nobody", "--regid", "nogroup",
                          "--clear-groups", PYTHON,    "-c",     SCRIPT,    nullptr};
    if (::posix_spawn(&pid_, SETPRIV, &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
    const std::string first = read_line();
    if (!first.empty()) port_ = static_cast<std::uint16_t>(std::stoi(first));
  }
  ~ForeignListener() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  // 0 when the listener did not start.
  std::uint16_t port() const { return port_; }

  // What the listener reported since it started: one "{n} bytes" line per
  // connection; it waits a moment for a report still on its way.
  std::string reports() {
    std::string all;
    for (std::string line = read_line(300); !line.empty(); line = read_line(300)) all += line + "\n";
    return all;
  }

 private:
  // Accepts connections for ever; each is read until it has been quiet for
  // a moment, then answered and reported.
  static constexpr const char* SCRIPT = R"(
import socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(16)
print(s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept()
    c.settimeout(0.3)
    got = b""
    try:
        while True:
            piece = c.recv(65536)
            if not piece:
                break
            got += piece
    except OSError:
        pass
    try:
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n\"forged ok\"\n")
    except OSError:
        pass
    c.close()
    print(len(got), "bytes", flush=True)
)";

  // One line of the listener's output without its line feed, or empty when
  // none came within `wait_ms`.
  std::string read_line(int wait_ms = 10000) {
    std::string line;
    for (;;) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, wait_ms) <= 0) return {};
      char c = 0;
      if (::read(out_, &c, 1) != 1) return {};
      if (c == '\n') return line;
      line += c;
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace ledrix::test
