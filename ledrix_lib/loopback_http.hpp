#pragma once

// One HTTP/1.1 exchange with the app on 127.0.0.1: no proxy, no TLS, no
// redirects, with a deadline for each phase.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "ledrix_lib/result.hpp"

namespace ledrix::loopback_http {

// Each limit is a deadline for its whole phase, not an idle timeout: a peer
// that trickles bytes, or one that sends faster than they are read, still
// runs out of time.
struct Timeouts {
  std::chrono::milliseconds connect{2000};  // until the TCP connection stands
  std::chrono::milliseconds head{15000};    // from sending until status and headers are in
  std::chrono::milliseconds body{15000};    // reading the body after that
  // A stop request ends the exchange at once, closing its connection, as a
  // deadline that passed would.
  std::stop_token stop;
};

// The longest header value the exchange sends (the authorization value): a
// longer one would not fit the field limits of common servers.
inline constexpr std::size_t MAX_HEADER_VALUE = std::size_t{8} * 1024;

// The largest reply head (status line and fields) the exchange accepts, each
// interim reply counted on its own.
inline constexpr std::size_t MAX_REPLY_HEAD = std::size_t{1024} * 1024;

// The largest reply body a request holds in memory unless it says otherwise.
inline constexpr std::size_t DEFAULT_MAX_REPLY_BODY = std::size_t{1} << 30;

struct Request {
  bool post = false;
  std::string target;         // origin-form: path and query
  std::string authorization;  // the header's whole value
  std::string body;           // sent as application/json for a POST
  // A large text of the body: when `json_string_at` is set, the body sent is
  // body[0, at), then `json_string` as a JSON string (quoted and escaped as
  // Boost.JSON writes it), then body[at, end). The text is escaped as it is
  // sent, its escaped length counted first, so no escaped copy of it is held.
  std::string json_string;
  std::size_t json_string_at = NO_JSON_STRING;
  static constexpr std::size_t NO_JSON_STRING = static_cast<std::size_t>(-1);
  // The reply body is held in memory up to this many bytes; the rest is not
  // read.
  std::size_t max_reply_body = DEFAULT_MAX_REPLY_BODY;
  // A body of announced length is given capacity for an eighth more and
  // REPLY_SPARE_BYTES besides: room for a reader that builds a larger text
  // around the body where it lies (an escaped copy of it in a message).
  bool reply_spare = false;
  static constexpr std::size_t REPLY_SPARE_BYTES = std::size_t{4} << 10;
};

struct Reply {
  unsigned status = 0;
  std::string body;             // raw bytes as received
  bool body_complete = false;   // false when the body could not be read to its end
  bool body_too_large = false;  // the body passed max_reply_body; `body` holds its first part
};

// True when `value` may stand in a header field: no control characters other
// than horizontal tab.
bool is_valid_header_value(std::string_view value);

// Sends the request to 127.0.0.1:`port` and returns the reply once its status
// and headers arrived (the body may be cut off), or an error when no reply
// came: refused, timed out, an unacceptable target or header value, a reply
// that is not HTTP, any other failure. Interim 1xx replies are skipped.
// Nothing is thrown.
Result<Reply> exchange(std::uint16_t port, Request request, const Timeouts& timeouts);

namespace testing {

// Reads `bytes` as the peer's whole reply, through the same code that reads
// the reply of `exchange`, handed over at most `piece` bytes per read (at
// least one). The peer closes the connection after the last byte.
Result<Reply> parse_reply(std::string_view bytes, std::size_t piece, std::size_t max_reply_body,
                          bool reply_spare = false);

// A write's large text as the exchange sends it (a JSON string), built in
// pieces of `piece` bytes (at least 16), and the length it announces for it
// beforehand.
std::string json_string_as_sent(std::string_view text, std::size_t piece);
std::size_t json_string_length(std::string_view text);

// The whole body the exchange sends for `request`: its body with its large
// text, if any, escaped in at its place.
std::string body_as_sent(const Request& request);

}  // namespace testing

}  // namespace ledrix::loopback_http
