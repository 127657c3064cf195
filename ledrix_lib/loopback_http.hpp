#pragma once

// One HTTP/1.1 exchange with the app on 127.0.0.1: no proxy, no TLS, no
// redirects, with a deadline for each phase.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "ledrix_lib/result.hpp"

namespace ledrix::loopback_http {

// Each limit is a deadline for its whole phase, not an idle timeout: a peer
// that trickles bytes still runs out of time.
struct Timeouts {
  std::chrono::milliseconds connect{2000};  // until the TCP connection stands
  std::chrono::milliseconds head{15000};    // from sending until status and headers are in
  std::chrono::milliseconds body{15000};    // reading the body after that
};

struct Request {
  bool post = false;
  std::string target;         // origin-form: path and query
  std::string authorization;  // the header's whole value
  std::string body;           // sent as application/json for a POST
};

struct Reply {
  unsigned status = 0;
  std::string body;            // raw bytes as received
  bool body_complete = false;  // false when the body could not be read to its end
};

// True when `value` may stand in a header field: no control characters other
// than horizontal tab.
bool is_valid_header_value(std::string_view value);

// Sends the request to 127.0.0.1:`port` and returns the reply once its status
// and headers arrived (the body may be cut off), or an error when no reply
// came: refused, timed out, an unacceptable header value, any other failure.
Result<Reply> exchange(std::uint16_t port, Request request, const Timeouts& timeouts);

}  // namespace ledrix::loopback_http
