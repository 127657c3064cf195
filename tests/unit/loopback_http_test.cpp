// Reading the app's reply from a byte stream, however it is split: interim
// replies, chunking, bodies cut off or over the limit, fields of any length.

#include "ledrix_lib/loopback_http.hpp"

#include <gtest/gtest.h>

namespace ledrix::test {
namespace {

using loopback_http::Reply;

// Folds a reply into one line so that a table row can state status, completeness, limit and body
// together, for example "500 cut off too large [01234567]". Errors all become the same word, so
// their messages are not compared.
std::string describe(const Result<Reply>& r) {
  if (r.failed()) return "error";
  const Reply& reply = std::get<Reply>(r);
  return std::to_string(reply.status) + (reply.body_complete ? " complete" : " cut off") +
         (reply.body_too_large ? " too large" : "") + " [" + reply.body + "]";
}

TEST(ReplyParsing, EveryStreamGivesAStatusAndBodyOrAnError) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  // Serves as a field value and as a field name in one row, to show that neither length is bound
  // to a small buffer.
  const std::string field(100000, 'f');
  // Bodies are limited to 8 bytes in these runs: "not here" has exactly 8 and is complete, while
  // the 20-byte body is cut to its first 8 and marked too large. Without a length the body runs to
  // the end of the stream, and a 204 has none whatever its length field says.
  const std::vector<Case> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npong", "200 complete [pong]"},
      {"bytes after the body", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\npong", "200 complete [po]"},
      {"to the end of the stream", "HTTP/1.0 404 Nope\r\n\r\nnot here", "404 complete [not here]"},
      {"chunked with extensions and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nhel\r\n2\r\nlo\r\n0\r\nT: v\r\n\r\n",
       "200 complete [hello]"},
      {"interim replies",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\nLink: <a>\r\n\r\nHTTP/1.1 201 C\r\n"
       "Content-Length: 2\r\n\r\nok",
       "201 complete [ok]"},
      {"no body by status", "HTTP/1.1 204 No\r\nContent-Length: 9\r\n\r\n", "204 complete []"},
      {"cut off", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999\r\n\r\npar", "200 cut off [par]"},
      {"over the limit", "HTTP/1.1 500 E\r\nContent-Length: 20\r\n\r\n0123456789abcdefghij",
       "500 cut off too large [01234567]"},
      {"long field", "HTTP/1.1 200 OK\r\nX: " + field + "\r\n" + field + ": y\r\nContent-Length: 1\r\n\r\n!",
       "200 complete [!]"},
      {"switching protocols", "HTTP/1.1 101 S\r\n\r\n", "error"},
      {"only interim", "HTTP/1.1 100 Continue\r\n\r\n", "error"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", "error"},
      {"status below 100", "HTTP/1.1 000 OK\r\nContent-Length: 1\r\n\r\nx", "error"},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: 1, 2\r\n\r\nx", "error"},
      {"nothing", "", "error"},
      {"head over the limit", "HTTP/1.1 200 OK\r\nX: " + std::string(loopback_http::MAX_REPLY_HEAD, 'f') + "\r\n\r\n",
       "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Pieces of one byte split every line end and number, 7 cuts at uneven places, and 1 << 20
    // gives even the row with the long fields in one go. The outcome must be the same for all
    // three.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      EXPECT_EQ(describe(loopback_http::testing::parse_reply(c.bytes, piece, 8)), c.expected) << piece;
    }
  }
}

}  // namespace
}  // namespace ledrix::test
