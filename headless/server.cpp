#include "headless/server.hpp"

#include <atomic>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "headless/json_text.hpp"

namespace ledrix::headless {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Server::Shared {
  Shared(Api& a, ServerLimits l) : api(a), limits(l) {}
  Api& api;
  ServerLimits limits;
  asio::thread_pool pool{2};
  std::atomic<std::size_t> open{0};
};

namespace {

// How long a refused client gets to take its reply before the connection is
// dropped.
constexpr std::chrono::seconds LINGER{2};

// Bodies above BIG_BODY bytes are read READ_CHUNK bytes at a time.
constexpr std::uint64_t BIG_BODY = 64 * 1024;
constexpr std::size_t READ_CHUNK = 1 << 20;

bool is_http_error(const beast::error_code& ec) {
  return &ec.category() == &http::make_error_code(http::error::bad_method).category();
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<Server::Shared> shared)
      : stream_(std::move(socket)), shared_(std::move(shared)) {
    ++shared_->open;
  }
  ~Session() { --shared_->open; }

  void start() { read_head(); }

 private:
  void read_head() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(shared_->limits.max_head_bytes));
    parser_->body_limit(shared_->limits.max_body_bytes);
    stream_.expires_after(shared_->limits.head_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
  }

  void on_head(beast::error_code ec) {
    if (ec == http::error::header_limit) return refuse(431, "the request head is too large");
    if (ec == http::error::body_limit) return refuse(413, "the request body is too large");
    if (ec && is_http_error(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return refuse(400, "malformed request");
    }
    if (ec) return;  // the client left or timed out: drop the connection
    const auto& req = parser_->get();
    if (auto refusal = shared_->api.refuse(req[http::field::host], req[http::field::authorization])) {
      return send(std::move(*refusal), false, true);
    }
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      static constexpr char CONTINUE[] = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(CONTINUE, sizeof CONTINUE - 1),
                        [self = shared_from_this()](beast::error_code e, std::size_t) {
                          if (!e) self->read_body();
                        });
      return;
    }
    read_body();
  }

  void read_body() {
    // A large body is read in large pieces, not in the buffer's small steps.
    const auto length = parser_->content_length();
    if (length && *length > BIG_BODY) buffer_.reserve(READ_CHUNK);
    stream_.expires_after(shared_->limits.body_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
  }

  void on_body(beast::error_code ec) {
    if (ec == http::error::body_limit) return refuse(413, "the request body is too large");
    if (ec && is_http_error(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return refuse(400, "malformed request");
    }
    if (ec) return;
    http::request<http::string_body> req = parser_->release();
    parser_.reset();
    const bool keep_alive = req.keep_alive();
    std::string method(req.method_string());
    std::string target(req.target());
    if (!Api::is_slow(target)) {
      ApiReply reply = shared_->api.handle(method, target, req.body());
      return send(std::move(reply), keep_alive, false);
    }
    stream_.expires_never();
    asio::post(shared_->pool, [self = shared_from_this(), method = std::move(method), target = std::move(target),
                               req = std::move(req), keep_alive]() mutable {
      ApiReply reply = self->shared_->api.handle(method, target, req.body());
      req = {};
      auto executor = self->stream_.get_executor();
      asio::post(executor, [self = std::move(self), reply = std::move(reply), keep_alive]() mutable {
        self->send(std::move(reply), keep_alive, false);
      });
    });
  }

  // Answers and closes a connection whose request was not read to its end.
  void refuse(unsigned status, std::string_view message) {
    send(ApiReply{status, json_text::error_body(message), {}}, false, true);
  }

  void send(ApiReply reply, bool keep_alive, bool unread_input) {
    response_ = {};
    response_.version(11);
    response_.result(reply.status);
    response_.set(http::field::content_type, "application/json; charset=utf-8");
    response_.set(http::field::cache_control, "no-store");
    if (!reply.allow.empty()) response_.set(http::field::allow, reply.allow);
    response_.keep_alive(keep_alive);
    response_.body() = std::move(reply.body);
    response_.prepare_payload();
    stream_.expires_after(shared_->limits.body_timeout);
    http::async_write(stream_, response_,
                      [self = shared_from_this(), keep_alive, unread_input](beast::error_code ec, std::size_t) {
                        self->response_ = {};
                        if (ec) return;
                        if (keep_alive) return self->read_head();
                        self->finish(unread_input);
                      });
  }

  // Closes the sending side; when the client may still be sending, reads
  // and discards what comes for a short while so that closing does not
  // reset the connection before the client has read the reply.
  void finish(bool unread_input) {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (!unread_input) return;
    stream_.expires_after(LINGER);
    drain();
  }

  void drain() {
    stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (!ec) self->drain();
    });
  }

  beast::tcp_stream stream_;
  std::shared_ptr<Server::Shared> shared_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
  char scratch_[16384];
};

// Answers a connection beyond the limit with 503 and closes it.
void turn_away(tcp::socket socket) {
  struct Refusal {
    explicit Refusal(tcp::socket s) : stream(std::move(s)) {}
    beast::tcp_stream stream;
    std::string text;
  };
  auto refusal = std::make_shared<Refusal>(std::move(socket));
  const std::string body = json_text::error_body("too many open connections; try again later");
  refusal->text = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json; charset=utf-8\r\n"
                  "Connection: close\r\nRetry-After: 1\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body;
  refusal->stream.expires_after(LINGER);
  asio::async_write(refusal->stream, asio::buffer(refusal->text), [refusal](beast::error_code, std::size_t) {
    beast::error_code ignored;
    refusal->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  });
}

}  // namespace

Server::Server(asio::io_context& io, Api& api, ServerLimits limits)
    : io_(io), acceptor_(io), shared_(std::make_shared<Shared>(api, limits)) {}

Server::~Server() { stop(); }

Result<std::uint16_t> Server::listen(std::uint16_t port) {
  beast::error_code ec;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return Error{"cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message()};
  }
  return acceptor_.local_endpoint().port();
}

void Server::start() { accept(); }

void Server::accept() {
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors or similar: wait a moment instead of spinning.
      auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(50));
      timer->async_wait([this, timer](beast::error_code) { accept(); });
      return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (shared_->open.load() >= shared_->limits.max_connections) {
      turn_away(std::move(socket));
    } else {
      std::make_shared<Session>(std::move(socket), shared_)->start();
    }
    accept();
  });
}

void Server::stop() {
  beast::error_code ignored;
  acceptor_.close(ignored);
  shared_->pool.join();
}

}  // namespace ledrix::headless
