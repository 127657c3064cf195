#pragma once

// A raw TCP client of a server on 127.0.0.1, for tests that play careless or
// hostile clients: it sends any bytes, reads with a deadline, and notices
// when the server closes the connection.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "loopback.hpp"

namespace ledrix::test {

class RawClient {
 public:
  // Connects; `receive_buffer` > 0 shrinks the socket's receive buffer first,
  // so that a client that does not read holds the server's reply back.
  explicit RawClient(std::uint16_t port, int receive_buffer = 0) { fd_ = connect_loopback(port, 0, receive_buffer); }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }

  // Sends all of `bytes`; false when the server no longer takes them.
  bool send(std::string_view bytes) {
    std::size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
      pollfd p{fd_, POLLOUT, 0};
      const int ready = ::poll(&p, 1, 10000);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return fd_ >= 0;
  }

  // Reads until the server closes the connection, `bytes` have arrived, or
  // `limit` passes; gives what came.
  std::string read(std::chrono::milliseconds limit = std::chrono::seconds(10), std::size_t bytes = SIZE_MAX) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    while (fd_ >= 0 && got.size() < bytes) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0) break;
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

  // True once a read saw the server close the connection (or reset it).
  bool closed_by_server() const { return closed_; }

  void shutdown_write() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

// Sends raw bytes to the server and returns everything it answers until it
// closes the connection (or 10 s pass).
inline std::string raw_exchange(std::uint16_t port, std::string_view request) {
  RawClient client(port);
  client.send(request);
  return client.read();
}

}  // namespace ledrix::test
