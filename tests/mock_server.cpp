/*
 * Plays a scripted HTTP peer on a thread of its own: serve() accepts a connection, reads its
 * request, stores it, plays back a copy of the current steps and closes the socket before it
 * accepts again. The steps and the stored requests pass between the test's thread and the serving
 * thread under mutex_, while stop_ and the connection count are atomics. The destructor sets stop_
 * and joins, so the waits in serve() and send_all() are cut into short slices that look at the
 * flag again.
 */
#include "mock_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace ledrix::test {
namespace {

// Reads the request head and, when it names a Content-Length, the body.
std::string read_request(int fd) {
  std::string data;
  char buf[65536];
  // npos means that the blank line ending the head has not come yet; later this is the size of the
  // whole request.
  std::size_t want = std::string::npos;
  for (;;) {
    if (want != std::string::npos && data.size() >= want) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (want == std::string::npos) {
      const auto end = data.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      std::size_t length = 0;
      std::string lower = data.substr(0, end);
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const auto at = lower.find("\r\ncontent-length:");
      // 17 is the length of the searched text with its CR LF, and stoul skips the space before the
      // digits.
      if (at != std::string::npos) length = std::stoul(lower.substr(at + 17));
      // With the head ending at offset 40 and Content-Length: 10, reading stops at 40 + 4 + 10 =
      // 54 bytes.
      want = end + 4 + length;
    }
  }
  return data;
}

}  // namespace

std::string http_reply(int status, const std::string& body, const std::string& extra_headers) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extra_headers + "\r\n" + body;
}

MockServer::MockServer() {
  if (!listener_.listening()) throw std::runtime_error("mock server: cannot listen");
  thread_ = std::thread([this] { serve(); });
}

MockServer::~MockServer() {
  stop_ = true;
  thread_.join();
}

void MockServer::script(std::vector<Step> steps) {
  std::lock_guard lock(mutex_);
  steps_ = std::move(steps);
}

std::vector<std::string> MockServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void MockServer::serve() {
  while (!stop_) {
    pollfd p{listener_.fd(), POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    std::string request = read_request(fd);
    std::vector<Step> steps;
    {
      std::lock_guard lock(mutex_);
      // Stored before the reply is sent, so a client that has read a reply byte can count on
      // finding its request in requests().
      requests_.push_back(std::move(request));
      // The copy lets script() replace the steps while a slow reply is still playing.
      steps = steps_;
    }
    bool peer_gone = false;
    for (const Step& step : steps) {
      for (long i = 0; i < step.repeat && !step.bytes.empty() && !peer_gone; ++i) {
        peer_gone = !send_all(fd, step.bytes);
      }
      if (peer_gone) break;
      const auto until = std::chrono::steady_clock::now() + step.pause;
      while (!stop_ && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    ::close(fd);
  }
}

bool MockServer::send_all(int fd, std::string_view bytes) const {
  while (!bytes.empty() && !stop_) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it SIGPIPE would end the test
    // program.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return bytes.empty();
}

}  // namespace ledrix::test
