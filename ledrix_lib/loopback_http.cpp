#include "ledrix_lib/loopback_http.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace ledrix::loopback_http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Runs the io_context until the one pending operation has completed.
void run_once(asio::io_context& io) {
  io.restart();
  io.run();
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
  if (!is_valid_header_value(request.authorization)) return Error{"invalid header value"};

  asio::io_context io{1};
  beast::tcp_stream stream(io);
  beast::error_code ec;

  stream.expires_after(timeouts.connect);
  stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                       [&](beast::error_code e) { ec = e; });
  run_once(io);
  if (ec) return Error{ec.message()};
  // Small requests go out in one segment without waiting for an ACK.
  stream.socket().set_option(tcp::no_delay(true), ec);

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
  stream.expires_after(timeouts.head);
  http::async_write(stream, req, [&](beast::error_code e, std::size_t) { ec = e; });
  run_once(io);
  if (ec) return Error{ec.message()};
  req = {};

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  parser.header_limit(1U << 20);
  http::async_read_header(stream, buffer, parser, [&](beast::error_code e, std::size_t) { ec = e; });
  run_once(io);
  if (ec) return Error{ec.message()};

  Reply reply;
  reply.status = parser.get().result_int();

  stream.expires_after(timeouts.body);
  http::async_read(stream, buffer, parser, [&](beast::error_code e, std::size_t) { ec = e; });
  run_once(io);
  reply.body_complete = !ec;
  if (reply.body_complete) reply.body = std::move(parser.get().body());
  return reply;
}

}  // namespace ledrix::loopback_http
