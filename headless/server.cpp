#include "headless/server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <new>

#include "ledrix_lib/json_text.hpp"

namespace ledrix::headless {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

class Session;

// How long a refused client gets to take its reply before the connection is
// dropped, however much it keeps sending.
constexpr std::chrono::seconds LINGER{2};

// Bodies above BIG_BODY bytes are read READ_CHUNK bytes at a time.
constexpr std::uint64_t BIG_BODY = std::uint64_t{64} * 1024;
constexpr std::size_t READ_CHUNK = 1 << 20;

// Requests that read or write notes, and searches, each run on a pool of
// their own, away from the thread that serves connections. Up to sixteen
// searches run at once, each on threads of its own (search_scheduler.hpp), so
// that a light one does not wait for heavy ones to end.
constexpr std::size_t FILE_THREADS = 4;
constexpr std::size_t SEARCH_THREADS = 16;

bool is_http_error(const beast::error_code& ec) {
  return &ec.category() == &http::make_error_code(http::error::bad_method).category();
}

// True when the request's Transfer-Encoding fields, taken together, name the
// one coding this server decodes: chunked. Anything else would leave the
// body's end unknown, so the request cannot be read safely.
bool is_plain_chunked(const http::fields& fields) {
  std::size_t codings = 0;
  bool chunked = false;
  const auto [first, last] = fields.equal_range(http::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    for (const auto& coding : http::token_list(field->value())) {
      ++codings;
      chunked = beast::iequals(coding, "chunked");
    }
  }
  return codings == 1 && chunked;
}

}  // namespace

struct Server::Shared {
  Shared(Service s, ServerLimits l) : service(std::move(s)), limits(l), memory(l.max_memory_bytes) {}

  bool take(std::uint64_t bytes) { return memory.take(bytes); }
  void give(std::uint64_t bytes) { memory.give(bytes); }

  void job_started() {
    const std::lock_guard lock(jobs_mutex);
    ++jobs;
  }
  void job_ended() {
    const std::lock_guard lock(jobs_mutex);
    if (--jobs == 0) jobs_done.notify_all();
  }

  Service service;
  ServerLimits limits;
  asio::thread_pool files{FILE_THREADS};
  asio::thread_pool searches{SEARCH_THREADS};
  std::atomic<std::size_t> open{0};
  // Request bodies being read, replies not yet sent and what replies in
  // pieces hold while they are sent.
  MemoryBudget memory;
  std::stop_source shutdown;

  // Touched on the io_context's thread only.
  std::list<Session*> unproven;  // connections yet to send a valid head, oldest first
  std::size_t turning_away = 0;

  std::mutex jobs_mutex;
  std::condition_variable jobs_done;
  std::size_t jobs = 0;
};

namespace {

// The API's reply; a failure it did not foresee is one JSON error, not the
// end of the server.
ApiReply answer(Server::Shared& shared, std::string_view method, std::string_view target, std::string_view body,
                std::stop_token stop) {
  try {
    return shared.service.handle(method, target, body, std::move(stop), shared.memory);
  } catch (const std::bad_alloc&) {
    return ApiReply{503, json_text::error_body("the server is out of memory; try again later"), {}};
  } catch (...) {
    return ApiReply{500, json_text::error_body("internal error"), {}};
  }
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<Server::Shared> shared)
      : stream_(std::move(socket)), shared_(std::move(shared)), deadline_(stream_.get_executor()) {
    ++shared_->open;
    on_chunk_ = [this](std::uint64_t size, beast::string_view extensions, beast::error_code& ec) {
      count_chunk(size, extensions.size(), ec);
    };
  }
  ~Session() {
    unlist();
    shared_->give(body_held_ + reply_held_);
    --shared_->open;
  }

  void start() {
    listed_ = shared_->unproven.insert(shared_->unproven.end(), this);
    read_head();
  }

  // Drops a connection that has not yet shown it belongs to a client, to make
  // room for a new one.
  void evict() {
    unlist();
    stream_.close();
  }

 private:
  void unlist() {
    if (listed_) shared_->unproven.erase(*listed_);
    listed_.reset();
  }

  void read_head() {
    const ServerLimits& limits = shared_->limits;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits.max_head_bytes));
    parser_->body_limit(limits.max_body_bytes);
    parser_->on_chunk_header(on_chunk_);
    chunk_bytes_ = 0;
    over_budget_ = false;
    head_request_ = false;
    // A head, and later a chunk header or the trailer, must fit the buffer;
    // bytes of a pipelined request already in it are kept.
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    buffer_.max_size(std::max(limits.max_head_bytes, buffer_.size()));
    auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limits.head_timeout);
    if (listed_) timeout = std::min(timeout, limits.first_head_timeout);
    stream_.expires_after(timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
  }

  void on_head(beast::error_code ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return refuse(431, "the request head is too large");
    }
    if (ec == http::error::body_limit) return refuse(413, "the request body is too large");
    if (ec && is_http_error(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return refuse(400, "malformed request");
    }
    if (ec) return;  // the client left or timed out: drop the connection
    const auto& req = parser_->get();
    head_request_ = req.method() == http::verb::head;
    if (req.count(http::field::host) > 1) return refuse(400, "the request has more than one Host header");
    if (req.count(http::field::transfer_encoding) > 0 && !is_plain_chunked(req)) {
      return refuse(400, "unsupported Transfer-Encoding; only chunked is accepted");
    }
    if (auto refusal = shared_->service.refuse(req[http::field::host], req[http::field::authorization])) {
      return send(std::move(*refusal), false, true);
    }
    unlist();  // a whole valid head: a client of ours
    if (const auto length = parser_->content_length(); length && *length > 0) {
      if (!shared_->take(*length)) return refuse(503, "the server's memory budget is spent; try again later");
      body_held_ = *length;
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

  // Each chunk's size and extensions count against the body limit, and its
  // data against the memory budget, before the data is read.
  void count_chunk(std::uint64_t size, std::size_t extensions, beast::error_code& ec) {
    chunk_bytes_ += size + extensions;
    if (chunk_bytes_ > shared_->limits.max_body_bytes) {
      ec = http::error::body_limit;
    } else if (!shared_->take(size)) {
      over_budget_ = true;
      ec = http::error::body_limit;
    } else {
      body_held_ += size;
    }
  }

  void read_body() {
    // A large body is read in large pieces, not in the buffer's small steps.
    const auto length = parser_->content_length();
    if (length && *length > BIG_BODY) {
      buffer_.max_size(std::max(shared_->limits.max_head_bytes, READ_CHUNK));
      buffer_.reserve(READ_CHUNK);
    }
    stream_.expires_after(shared_->limits.body_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
  }

  void on_body(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      if (over_budget_) return refuse(503, "the server's memory budget is spent; try again later");
      return refuse(413, "the request body is too large");
    }
    if (ec == http::error::buffer_overflow) return refuse(413, "a chunk header or the trailer is too large");
    if (ec && is_http_error(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return refuse(400, "malformed request");
    }
    if (ec) return;
    http::request<http::string_body> req = parser_->release();
    parser_.reset();
    const bool keep_alive = req.keep_alive();
    std::string method(req.method_string());
    std::string target(req.target());
    const Api::Pool pool = Api::pool_of(target);
    if (pool == Api::Pool::here) {
      ApiReply reply = answer(*shared_, method, target, req.body(), {});
      req = {};
      return send(std::move(reply), keep_alive, false);
    }
    if (shared_->shutdown.stop_requested()) return refuse(503, "the server is stopping");

    // A read or a search stops when its client goes away; a write, once
    // taken, is carried out.
    job_stop_ = std::stop_source();
    if (method != "POST") watch_client();
    stream_.expires_never();
    shared_->job_started();
    auto& threads = pool == Api::Pool::searches ? shared_->searches : shared_->files;
    asio::post(threads, [self = shared_from_this(), method = std::move(method), target = std::move(target),
                         req = std::move(req), keep_alive, stop = job_stop_]() mutable {
      ApiReply reply;
      {
        std::stop_callback on_shutdown(self->shared_->shutdown.get_token(), [&stop] { stop.request_stop(); });
        if (stop.stop_requested()) {
          reply = ApiReply{503, json_text::error_body("the request was cancelled"), {}};
        } else {
          reply = answer(*self->shared_, method, target, req.body(), stop.get_token());
        }
      }
      req = {};
      auto shared = self->shared_;
      auto executor = self->stream_.get_executor();
      asio::post(executor, [self = std::move(self), reply = std::move(reply), keep_alive]() mutable {
        self->stop_watching();
        self->send(std::move(reply), keep_alive, false);
      });
      shared->job_ended();
    });
  }

  // While the request is answered elsewhere, notices when the client closes
  // its connection, and asks the work to stop.
  void watch_client() {
    watching_ = true;
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->watching_) return;
      char byte = 0;
      const ssize_t n = ::recv(self->stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return;  // the next request of a pipelining client: it is still there
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->watch_client();
      self->job_stop_.request_stop();  // end of stream or an error: the client has gone
    });
  }

  void stop_watching() {
    if (!watching_) return;
    watching_ = false;
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
  }

  // Answers and closes a connection whose request was not read to its end.
  void refuse(unsigned status, std::string_view message) {
    send(ApiReply{status, json_text::error_body(message), {}}, false, true);
  }

  void send(ApiReply reply, bool keep_alive, bool unread_input) {
    shared_->give(body_held_);
    body_held_ = 0;
    const std::uint64_t length = reply.pieces ? reply.pieces->size() : reply.body.size();
    if (head_request_) {
      // A reply to HEAD has the headers of the reply to GET only.
      reply.body.clear();
      reply.pieces.reset();
    }
    if (!reply.body.empty()) {
      if (shared_->take(reply.body.size())) {
        reply_held_ = reply.body.size();
      } else {
        reply = ApiReply{503, json_text::error_body("the server's memory budget is spent; try again later"), {}};
      }
    }
    pieces_ = std::move(reply.pieces);
    pieces_left_ = length;
    response_ = {};
    response_.version(11);
    response_.result(reply.status);
    response_.set(http::field::content_type, "application/json; charset=utf-8");
    response_.set(http::field::cache_control, "no-store");
    if (!reply.allow.empty()) response_.set(http::field::allow, reply.allow);
    response_.keep_alive(keep_alive);
    if (head_request_ || pieces_) {
      response_.content_length(length);
    } else {
      response_.body() = std::move(reply.body);
      response_.prepare_payload();
    }
    if (unread_input) {
      // The reply and the drain after it share one deadline, whatever the
      // client does meanwhile.
      stream_.expires_never();
      deadline_.expires_after(LINGER);
      deadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (!ec) self->stream_.close();
      });
    } else {
      stream_.expires_after(shared_->limits.body_timeout);
    }
    http::async_write(stream_, response_,
                      [self = shared_from_this(), keep_alive, unread_input](beast::error_code ec, std::size_t) {
                        self->response_ = {};
                        self->shared_->give(self->reply_held_);
                        self->reply_held_ = 0;
                        if (ec) return self->abandon();
                        if (self->pieces_) return self->write_piece(keep_alive, unread_input);
                        self->sent(keep_alive, unread_input);
                      });
  }

  // Writes the next piece of a reply in pieces, each made only once the one
  // before it is written; a client that reads slowly holds one piece. A
  // body that gives other than the bytes it announced ends the connection.
  void write_piece(bool keep_alive, bool unread_input) {
    std::string_view piece;
    try {
      piece = pieces_->next();
    } catch (...) {
      return abandon();
    }
    if (piece.size() > pieces_left_) return abandon();
    if (piece.empty()) {
      if (pieces_left_ != 0) return abandon();
      pieces_.reset();
      return sent(keep_alive, unread_input);
    }
    pieces_left_ -= piece.size();
    if (!unread_input) stream_.expires_after(shared_->limits.body_timeout);
    asio::async_write(stream_, asio::buffer(piece.data(), piece.size()),
                      [self = shared_from_this(), keep_alive, unread_input](beast::error_code ec, std::size_t) {
                        if (ec) return self->abandon();
                        self->write_piece(keep_alive, unread_input);
                      });
  }

  // The reply is written: the next request, or the end of the connection.
  void sent(bool keep_alive, bool unread_input) {
    if (keep_alive) return read_head();
    finish(unread_input);
  }

  // The reply cannot be written whole: what it holds goes back, and the
  // connection ends.
  void abandon() {
    pieces_.reset();
    deadline_.cancel();
    stream_.close();
  }

  // Closes the sending side; when the client may still be sending, reads
  // and discards what comes until the deadline, so that closing does not
  // reset the connection before the client has read the reply.
  void finish(bool unread_input) {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (unread_input) drain();
  }

  void drain() {
    stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (!ec) return self->drain();
      self->deadline_.cancel();
    });
  }

  beast::tcp_stream stream_;
  std::shared_ptr<Server::Shared> shared_;
  asio::steady_timer deadline_;
  std::optional<std::list<Session*>::iterator> listed_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::function<void(std::uint64_t, beast::string_view, beast::error_code&)> on_chunk_;
  std::uint64_t chunk_bytes_ = 0;
  bool over_budget_ = false;
  bool head_request_ = false;
  std::uint64_t body_held_ = 0;   // memory budget taken by the request body
  std::uint64_t reply_held_ = 0;  // and by the reply being sent
  std::stop_source job_stop_{std::nostopstate};
  bool watching_ = false;
  http::response<http::string_body> response_;
  std::shared_ptr<ReplyPieces> pieces_;  // the rest of a reply in pieces
  std::uint64_t pieces_left_ = 0;        // the bytes of it not yet given
  char scratch_[16384];
};

// Answers a connection beyond the limit with 503 and closes it.
void turn_away(tcp::socket socket, std::shared_ptr<Server::Shared> shared) {
  struct Refusal {
    Refusal(tcp::socket s, std::shared_ptr<Server::Shared> sh) : stream(std::move(s)), shared(std::move(sh)) {
      ++shared->turning_away;
    }
    ~Refusal() { --shared->turning_away; }
    beast::tcp_stream stream;
    std::shared_ptr<Server::Shared> shared;
    std::string text;
  };
  // Refusals are bounded too: beyond as many as connections, a newcomer is
  // simply closed.
  if (shared->turning_away >= shared->limits.max_connections) return;
  auto refusal = std::make_shared<Refusal>(std::move(socket), std::move(shared));
  const std::string body = json_text::error_body("too many open connections; try again later");
  refusal->text =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json; charset=utf-8\r\n"
      "Connection: close\r\nRetry-After: 1\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  refusal->stream.expires_after(LINGER);
  asio::async_write(refusal->stream, asio::buffer(refusal->text), [refusal](beast::error_code, std::size_t) {
    beast::error_code ignored;
    refusal->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  });
}

}  // namespace

Service Service::of(Api& api) {
  return Service{
      [&api](std::string_view host, std::string_view authorization) { return api.refuse(host, authorization); },
      [&api](std::string_view method, std::string_view target, std::string_view body, std::stop_token stop,
             MemoryBudget& memory) { return api.serve(method, target, body, std::move(stop), memory); }};
}

Server::Server(asio::io_context& io, Service service, ServerLimits limits)
    : io_(io), acceptor_(io), shared_(std::make_shared<Shared>(std::move(service), limits)) {}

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
      // Full: the oldest connection that has not sent a valid head yet makes
      // room; when every connection is a client's, the newcomer is refused.
      if (shared_->unproven.empty()) {
        turn_away(std::move(socket), shared_);
        return accept();
      }
      shared_->unproven.front()->evict();
    }
    std::make_shared<Session>(std::move(socket), shared_)->start();
    accept();
  });
}

bool Server::stop(std::chrono::milliseconds grace) {
  beast::error_code ignored;
  acceptor_.close(ignored);
  shared_->shutdown.request_stop();
  {
    std::unique_lock lock(shared_->jobs_mutex);
    auto idle = [&] { return shared_->jobs == 0; };
    if (grace == std::chrono::milliseconds::max()) {
      shared_->jobs_done.wait(lock, idle);
    } else if (!shared_->jobs_done.wait_for(lock, grace, idle)) {
      return false;
    }
  }
  shared_->files.join();
  shared_->searches.join();
  return true;
}

}  // namespace ledrix::headless
