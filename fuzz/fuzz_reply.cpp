// The app's whole reply as a fuzzed byte stream (status line, fields, body,
// interim replies, chunking), read by the code the exchange reads it with:
// always a status and a body or an error, never an exception, the same
// result however the stream is split, and never more body than the limit.
//
// The first byte chooses how many bytes each read hands over (1 to 64, or
// 0 for all at once); the rest is the stream.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ledrix_lib/loopback_http.hpp"

namespace {

constexpr std::size_t MAX_BODY = 4096;

bool same(const ledrix::Result<ledrix::loopback_http::Reply>& a,
          const ledrix::Result<ledrix::loopback_http::Reply>& b) {
  using ledrix::loopback_http::Reply;
  if (a.failed() || b.failed()) return a.failed() == b.failed();
  const Reply& x = std::get<Reply>(a);
  const Reply& y = std::get<Reply>(b);
  return x.status == y.status && x.body == y.body && x.body_complete == y.body_complete &&
         x.body_too_large == y.body_too_large;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using ledrix::loopback_http::Reply;
  using ledrix::loopback_http::testing::parse_reply;
  if (size == 0) return 0;
  const std::size_t piece = data[0] % 65 == 0 ? size : data[0] % 65;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto result = parse_reply(stream, piece, MAX_BODY);
  if (!result.failed()) {
    const Reply& reply = std::get<Reply>(result);
    if (reply.status < 100 || reply.status > 999 || reply.status / 100 == 1) std::abort();
    if (reply.body.size() > MAX_BODY) std::abort();
    if (reply.body_too_large && (reply.body_complete || reply.body.size() != MAX_BODY)) std::abort();
  }
  if (!same(result, parse_reply(stream, stream.size() + 1, MAX_BODY))) std::abort();
  return 0;
}
