#include "ledrix_lib/loopback_http.hpp"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace ledrix::loopback_http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// A connected TCP socket as a Beast synchronous stream, every read and write
// bounded by one deadline. A run sends one request over one connection, so a
// descriptor and poll() are all it takes: no reactor, no timer thread, and
// almost nothing to set up before the first byte goes out.
class DeadlineSocket {
 public:
  DeadlineSocket() = default;
  DeadlineSocket(const DeadlineSocket&) = delete;
  DeadlineSocket& operator=(const DeadlineSocket&) = delete;
  ~DeadlineSocket() {
    if (fd_ >= 0) ::close(fd_);
  }

  void expires_after(std::chrono::milliseconds limit) { deadline_ = Clock::now() + limit; }

  void connect(std::uint16_t port, error_code& ec) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return fail(ec);
    // Small requests go out in one segment without waiting for an ACK.
    const int one = 1;
    (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return;
    if (errno != EINPROGRESS) return fail(ec);
    if (!wait(POLLOUT, ec)) return;
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return fail(ec);
    if (error != 0) ec.assign(error, boost::system::system_category());
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    ec = {};
    IoVectors io(buffers);
    if (io.count == 0) return 0;
    for (;;) {
      const ssize_t n = ::readv(fd_, io.vectors.data(), io.count);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (!retry(POLLIN, ec)) return 0;
    }
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    ec = {};
    IoVectors io(buffers);
    if (io.count == 0) return 0;
    msghdr message{};
    message.msg_iov = io.vectors.data();
    message.msg_iovlen = static_cast<std::size_t>(io.count);
    for (;;) {
      const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (!retry(POLLOUT, ec)) return 0;
    }
  }

  // Beast's stream concepts also ask for the throwing forms.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  // The first buffers of a sequence as iovecs; a short read or write is
  // allowed, so the rest waits for the next call.
  struct IoVectors {
    std::array<iovec, 16> vectors{};
    int count = 0;
    template <class Buffers>
    explicit IoVectors(const Buffers& buffers) {
      for (auto it = asio::buffer_sequence_begin(buffers);
           it != asio::buffer_sequence_end(buffers) && count < static_cast<int>(vectors.size()); ++it) {
        const auto b = asio::buffer(*it);
        if (b.size() == 0) continue;
        vectors[static_cast<std::size_t>(count++)] = {const_cast<void*>(static_cast<const void*>(b.data())), b.size()};
      }
    }
  };

  void fail(error_code& ec) const { ec.assign(errno, boost::system::system_category()); }

  // After a failed call: true when it is worth trying again.
  bool retry(short events, error_code& ec) {
    if (errno == EINTR) return true;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      fail(ec);
      return false;
    }
    return wait(events, ec);
  }

  // Waits until the socket is ready or the deadline has passed.
  bool wait(short events, error_code& ec) {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) {
        ec = asio::error::timed_out;
        return false;
      }
      pollfd p{fd_, events, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) {
        fail(ec);
        return false;
      }
    }
  }

  int fd_ = -1;
  Clock::time_point deadline_ = Clock::now();
};

}  // namespace

bool is_valid_header_value(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

Result<Reply> exchange(std::uint16_t port, Request request, const Timeouts& timeouts) {
  if (!is_valid_header_value(request.authorization)) return Error{"invalid header value"};

  DeadlineSocket socket;
  error_code ec;
  socket.expires_after(timeouts.connect);
  socket.connect(port, ec);
  if (ec) return Error{ec.message()};

  http::request<http::string_body> req{request.post ? http::verb::post : http::verb::get,
                                       request.target, 11};
  req.set(http::field::host, port == 80 ? std::string("127.0.0.1")
                                        : "127.0.0.1:" + std::to_string(port));
  req.set(http::field::accept, "*/*");
  req.set(http::field::authorization, request.authorization);
  if (request.post) {
    req.set(http::field::content_type, "application/json");
    req.body() = std::move(request.body);
    req.prepare_payload();
  }

  // One deadline covers sending the request and receiving the reply's head.
  socket.expires_after(timeouts.head);
  http::write(socket, req, ec);
  if (ec) return Error{ec.message()};
  req = {};

  // Beast reads as much as the buffer has room for; without room reserved it
  // reads a large body a few hundred bytes at a time. 64 KiB stays below the
  // allocator's mmap threshold, so the buffer costs no mapping.
  beast::flat_buffer buffer;
  buffer.reserve(64 * 1024);
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  parser.header_limit(1U << 20);
  http::read_header(socket, buffer, parser, ec);
  if (ec) return Error{ec.message()};

  Reply reply;
  reply.status = parser.get().result_int();

  socket.expires_after(timeouts.body);
  http::read(socket, buffer, parser, ec);
  reply.body_complete = !ec;
  if (reply.body_complete) reply.body = std::move(parser.get().body());
  return reply;
}

}  // namespace ledrix::loopback_http
