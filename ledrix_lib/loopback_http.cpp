#include "ledrix_lib/loopback_http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <exception>
#include <span>
#include <vector>

#include "ledrix_lib/huge_pages.hpp"
#include "ledrix_lib/json_text.hpp"
#include "ledrix_lib/platform.hpp"

namespace ledrix::loopback_http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// Beast's stream concepts also ask for the throwing forms of read_some and
// write_some; `Stream` provides the forms that report through an error_code
// (write_some only if it is written to).
template <class Stream>
struct ThrowingForms {
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    const std::size_t n = static_cast<Stream*>(this)->read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    error_code ec;
    const std::size_t n = static_cast<Stream*>(this)->write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

// A connected TCP socket as a Beast synchronous stream, every read and write
// bounded by one deadline. A run sends one request over one connection, so a
// descriptor and poll() are all it takes: no reactor, no timer thread, and
// almost nothing to set up before the first byte goes out.
class DeadlineSocket : public ThrowingForms<DeadlineSocket> {
 public:
  using ThrowingForms::read_some;
  using ThrowingForms::write_some;

  DeadlineSocket() = default;
  DeadlineSocket(const DeadlineSocket&) = delete;
  DeadlineSocket& operator=(const DeadlineSocket&) = delete;
  ~DeadlineSocket() {
    if (fd_ >= 0) ::close(fd_);
  }

  void expires_after(std::chrono::milliseconds limit) { deadline_ = Clock::now() + limit; }

  // Ends both directions of the connection, from any thread: a read or
  // write waiting on it returns at once.
  void shut_down() const {
    if (fd_ >= 0) (void)::shutdown(fd_, SHUT_RDWR);
  }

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
    // EINTR: a signal came first; the connection is still being made.
    if (errno != EINPROGRESS && errno != EINTR) return fail(ec);
    if (const int waited = platform::wait_until_ready(fd_, POLLOUT, deadline_); waited != 0) {
      return fail(ec, waited);
    }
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
    // A peer that always has more bytes ready never makes readv wait, so the
    // deadline is checked before every read, not only when waiting.
    if (expired(ec)) return 0;
    const ssize_t n = platform::retry_io(
        fd_, POLLIN, [&] { return ::readv(fd_, io.vectors.data(), io.count); }, deadline_);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      ec = asio::error::eof;
    } else {
      fail(ec);
    }
    return 0;
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    ec = {};
    IoVectors io(buffers);
    if (io.count == 0) return 0;
    msghdr message{};
    message.msg_iov = io.vectors.data();
    message.msg_iovlen = static_cast<std::size_t>(io.count);
    const ssize_t n = platform::retry_io(
        fd_, POLLOUT, [&] { return ::sendmsg(fd_, &message, MSG_NOSIGNAL); }, deadline_);
    if (n >= 0) return static_cast<std::size_t>(n);
    fail(ec);
    return 0;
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

  // The failure `error` (errno by default); a wait that ran out of time is
  // the stream's timeout.
  static void fail(error_code& ec, int error = errno) {
    if (error == ETIMEDOUT) {
      ec = asio::error::timed_out;
    } else {
      ec.assign(error, boost::system::system_category());
    }
  }

  bool expired(error_code& ec) const {
    if (Clock::now() < deadline_) return false;
    ec = asio::error::timed_out;
    return true;
  }

  int fd_ = -1;
  Clock::time_point deadline_ = Clock::now();
};

// A reply held in memory, played as a stream that hands over at most `piece`
// bytes per read and then reports the end of the stream.
class ScriptedStream : public ThrowingForms<ScriptedStream> {
 public:
  using ThrowingForms::read_some;

  ScriptedStream(std::string_view bytes, std::size_t piece) : rest_(bytes), piece_(piece) {}

  void expires_after(std::chrono::milliseconds) {}

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    ec = {};
    if (asio::buffer_size(buffers) == 0) return 0;
    if (rest_.empty()) {
      ec = asio::error::eof;
      return 0;
    }
    const std::size_t n = asio::buffer_copy(buffers, asio::buffer(rest_.data(), std::min(piece_, rest_.size())));
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
  std::size_t piece_;
};

// Reads one reply head, and the body of a reply whose length is not known
// beforehand (chunked, or up to the end of the stream), into a Reply. Only
// the status and the body are kept: fields are passed over whatever their
// length, so the only limit on them is the head limit. The body grows as it
// arrives and stops at `max_body`.
class ReplyParser final : public http::basic_parser<false> {
 public:
  ReplyParser(Reply& reply, std::size_t max_body) : reply_(reply), max_body_(max_body) {
    header_limit(static_cast<std::uint32_t>(MAX_REPLY_HEAD));
    body_limit(boost::none);
  }

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int, error_code&) override {}
  void on_response_impl(int code, beast::string_view, int, error_code& ec) override {
    // Beast takes any three digits; a status below 100 is no HTTP reply.
    if (code < 100) ec = http::error::bad_status;
    reply_.status = static_cast<unsigned>(code);
  }
  void on_field_impl(http::field, beast::string_view, beast::string_view, error_code&) override {}
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  // Room for `size` bytes: at least twice the room so far, each new buffer
  // given huge pages.
  void grow_to(std::size_t size) {
    std::string& body = reply_.body;
    if (size <= body.capacity()) return;
    body.reserve(std::max(size, 2 * body.capacity()));
    advise_huge_pages(body.data() + body.size(), body.capacity() - body.size());
  }
  std::size_t on_body_impl(beast::string_view piece, error_code& ec) override { return append(piece, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view piece, error_code& ec) override {
    return append(piece, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t append(beast::string_view piece, error_code& ec) {
    const std::size_t room = max_body_ - std::min(max_body_, reply_.body.size());
    if (piece.size() > room) {
      reply_.body.append(piece.data(), room);
      reply_.body_too_large = true;
      ec = http::error::body_limit;
      return room;
    }
    grow_to(reply_.body.size() + piece.size());
    reply_.body.append(piece.data(), piece.size());
    return piece.size();
  }

  Reply& reply_;
  std::size_t max_body_;
};

// Parses a made-up reply head with a parser of its own. The first parse in
// a process is the slow one: Beast builds its table of field names (some
// 15 µs) and the parser's code is paged in. Done while the peer is still
// working on the request, this costs the exchange nothing; done when the
// reply is there, it would delay every ping by that much.
void warm_up_reply_parser() {
  static constexpr std::string_view HEAD = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  Reply scratch;
  ReplyParser parser(scratch, 0);
  error_code ec;
  parser.put(asio::buffer(HEAD.data(), HEAD.size()), ec);
}

// Each read of a body of known length asks for at most this much (see
// ReadRoom).
constexpr std::size_t BODY_READ = std::size_t{256} << 10;

// Up to this much of an announced length is reserved before the body
// arrives; a longer body (rare, and announced by a peer that may not send
// it) grows by doubling past it.
constexpr std::size_t MAX_RESERVE = std::size_t{256} << 20;

// The body of a reply that announced its `length`, read with reads as large
// as the socket offers straight into the reply, not through the parse buffer
// (which holds only what came with the head). The announced length, within
// `max_body` and MAX_RESERVE, is reserved up front, so the body is not moved
// as it grows; the reservation is address space, and its pages are touched
// only as bytes arrive. A body longer than `max_body` is cut there and
// marked too large once a byte beyond the limit has come, as the parser
// would have.
template <class Stream>
void read_sized_body(Stream& stream, beast::flat_buffer& buffer, std::uint64_t length, std::size_t max_body, bool spare,
                     Reply& reply) {
  std::string& body = reply.body;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, max_body));
  const std::size_t reserved = spare ? want + want / 8 + Request::REPLY_SPARE_BYTES : want;
  body.reserve(std::min(reserved, MAX_RESERVE));
  const auto held = buffer.data();
  const std::size_t first = std::min(want, held.size());
  body.append(static_cast<const char*>(held.data()), first);
  buffer.consume(first);

  error_code ec;
  ReadRoom room(body, BODY_READ);
  while (body.size() < want && !ec) {
    const std::span<char> piece = room.next(want - body.size());
    room.keep(piece, stream.read_some(asio::buffer(piece.data(), piece.size()), ec));
  }
  if (body.size() < want) return;
  if (want == length) {
    reply.body_complete = true;
    return;
  }
  // Bytes beyond the limit: any held already, else whatever one more read
  // brings; the end of the stream instead leaves a body that is cut off.
  if (buffer.size() == 0) {
    char probe[1];
    if (stream.read_some(asio::buffer(probe), ec) == 0) return;
  }
  reply.body_too_large = true;
}

// Reads the reply: interim 1xx heads are passed over (HTTP/1.1 lets a server
// send any number before the final one), then the final head within the head
// deadline that is already running and the body within its own deadline.
template <class Stream>
Result<Reply> read_reply(Stream& stream, const Timeouts& timeouts, std::size_t max_body, bool spare) {
  // The head and a body of unknown length are read through this buffer, as
  // much as it has room for at a time. 64 KiB stays below the allocator's
  // mmap threshold, so the buffer costs no mapping.
  beast::flat_buffer buffer;
  buffer.reserve(std::size_t{64} * 1024);
  Reply reply;
  for (;;) {
    ReplyParser parser(reply, max_body);
    error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (ec) return Error{ec.message()};
    if (reply.status == 101) return Error{"the peer switched protocols"};
    if (reply.status / 100 == 1) continue;

    stream.expires_after(timeouts.body);
    if (parser.is_done()) {
      reply.body_complete = true;
    } else if (const auto length = parser.content_length(); length && !parser.chunked()) {
      read_sized_body(stream, buffer, *length, max_body, spare, reply);
    } else {
      http::read(stream, buffer, parser, ec);
      reply.body_complete = !ec;
    }
    return reply;
  }
}

// Origin-form targets as the planner makes them: a "/" and then only
// printable ASCII without spaces.
bool is_valid_target(std::string_view target) {
  if (target.empty() || target.front() != '/') return false;
  return std::all_of(target.begin(), target.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c < 0x7F;
  });
}

// Large enough that each write to the socket is worth its call; a heap
// buffer, so that the exchange's stack stays small.
constexpr std::size_t ESCAPE_PIECE = std::size_t{256} << 10;

// The request line and fields; the body follows as it is.
std::string request_head(std::uint16_t port, const Request& request, std::size_t content_length) {
  std::string head;
  head.reserve(160 + request.target.size() + request.authorization.size());
  head += request.post ? "POST " : "GET ";
  head += request.target;
  head += " HTTP/1.1\r\nHost: 127.0.0.1";
  if (port != 80) {
    head += ':';
    head += std::to_string(port);
  }
  head += "\r\nAccept: */*\r\nAuthorization: ";
  head += request.authorization;
  head += "\r\n";
  if (request.post) {
    head += "Content-Type: application/json\r\nContent-Length: ";
    head += std::to_string(content_length);
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

}  // namespace

bool is_valid_header_value(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

Result<Reply> exchange(std::uint16_t port, Request request, const Timeouts& timeouts) {
  if (!is_valid_target(request.target)) return Error{"invalid request target"};
  if (!is_valid_header_value(request.authorization)) return Error{"invalid header value"};
  if (request.authorization.size() > MAX_HEADER_VALUE) return Error{"header value too long"};
  try {
    DeadlineSocket socket;
    error_code ec;
    socket.expires_after(timeouts.connect);
    socket.connect(port, ec);
    if (ec) return Error{ec.message()};
    const std::stop_callback on_stop(timeouts.stop, [&socket] { socket.shut_down(); });
    if (timeouts.stop.stop_requested()) return Error{"the exchange was stopped"};

    // One deadline covers sending the request and receiving the reply's head.
    socket.expires_after(timeouts.head);
    if (request.json_string_at == Request::NO_JSON_STRING) {
      const std::string head = request_head(port, request, request.body.size());
      const std::array<asio::const_buffer, 2> pieces{asio::buffer(head), asio::buffer(request.body)};
      asio::write(socket, pieces, ec);
      if (ec) return Error{ec.message()};
    } else {
      const std::string_view body = request.body;
      const std::size_t at = std::min(request.json_string_at, body.size());
      const std::string head = request_head(port, request, body.size() + json_text::escaped_size(request.json_string));
      const std::array<asio::const_buffer, 2> pieces{asio::buffer(head), asio::buffer(body.substr(0, at))};
      asio::write(socket, pieces, ec);
      if (!ec) {
        std::vector<char> buffer(ESCAPE_PIECE);
        json_text::write_escaped(request.json_string, buffer.data(), buffer.size(), [&](std::string_view piece) {
          asio::write(socket, asio::buffer(piece), ec);
          return !ec;
        });
      }
      if (!ec) asio::write(socket, asio::buffer(body.substr(at)), ec);
      if (ec) return Error{ec.message()};
    }
    request.body = {};
    request.json_string = {};
    warm_up_reply_parser();

    return read_reply(socket, timeouts, request.max_reply_body, request.reply_spare);
  } catch (const std::exception& e) {
    return Error{e.what()};
  } catch (...) {
    return Error{"unexpected failure"};
  }
}

namespace testing {

Result<Reply> parse_reply(std::string_view bytes, std::size_t piece, std::size_t max_reply_body, bool reply_spare) {
  // No catch here: whoever fuzzes this must see an exception escape.
  ScriptedStream stream(bytes, std::max<std::size_t>(piece, 1));
  return read_reply(stream, Timeouts{}, max_reply_body, reply_spare);
}

std::string json_string_as_sent(std::string_view text, std::size_t piece) {
  std::vector<char> buffer(std::max<std::size_t>(piece, 16));
  std::string sent;
  json_text::write_escaped(text, buffer.data(), buffer.size(), [&](std::string_view part) {
    sent += part;
    return true;
  });
  return sent;
}

std::size_t json_string_length(std::string_view text) { return json_text::escaped_size(text); }

std::string body_as_sent(const Request& request) {
  if (request.json_string_at == Request::NO_JSON_STRING) return request.body;
  const std::string_view body = request.body;
  const std::size_t at = std::min(request.json_string_at, body.size());
  std::string sent(body.substr(0, at));
  json_text::append_string_as_is(sent, request.json_string);
  sent += body.substr(at);
  return sent;
}

}  // namespace testing

}  // namespace ledrix::loopback_http
