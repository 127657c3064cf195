#pragma once

// A scripted HTTP peer on 127.0.0.1 with an ephemeral port. It accepts one
// connection at a time, records the raw request (head and, by Content-Length,
// body) and plays back the reply steps of the current script: bytes to send,
// pauses, an early close. Tests use it to see the exact request the command
// sends and to give it replies that no well-behaved server would.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "loopback.hpp"

namespace ledrix::test {

struct Step {
  std::string bytes;                   // sent first
  std::chrono::milliseconds pause{0};  // then waited
  long repeat = 1;                     // times `bytes` is sent; the script ends when the peer stops reading
  static Step send(std::string b) { return {std::move(b), {}}; }
  static Step wait(std::chrono::milliseconds ms) { return {{}, ms}; }
  static Step flood(std::string b, long times) { return {std::move(b), {}, times}; }
};

// "HTTP/1.1 {status} X\r\nContent-Length: {n}\r\n{extra}\r\n{body}"
std::string http_reply(int status, const std::string& body, const std::string& extra_headers = "");

class MockServer {
 public:
  MockServer();
  ~MockServer();
  MockServer(const MockServer&) = delete;
  MockServer& operator=(const MockServer&) = delete;

  std::uint16_t port() const { return listener_.port(); }

  // The steps played for each following connection; the connection is
  // closed after the last one.
  void script(std::vector<Step> steps);
  void reply(int status, const std::string& body) { script({Step::send(http_reply(status, body))}); }

  // Raw requests received so far, one per connection.
  std::vector<std::string> requests() const;
  int connections() const { return connections_.load(); }

 private:
  void serve();
  // Sends all of `bytes`; false when the peer is gone or the server stops.
  bool send_all(int fd, std::string_view bytes) const;

  LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<Step> steps_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace ledrix::test
