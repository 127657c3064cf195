#pragma once

// Finds the request id of a message too long to hold, from its bytes fed
// piece by piece, so that the refusal can still answer the request by its
// id. Holds the parser's state and the id, never the message.

#include <boost/json/value.hpp>
#include <cstddef>
#include <memory>
#include <string_view>

namespace ledrix::mcp {

// The scan follows nesting deeper than a message may have when it is parsed
// whole, but not without bound: the parser descends on the stack, a frame
// for each level.
inline constexpr std::size_t MAX_SCAN_DEPTH = 512;

class RequestIdScanner {
 public:
  // Nesting deeper than `max_depth` fails the scan.
  explicit RequestIdScanner(std::size_t max_depth = MAX_SCAN_DEPTH);
  ~RequestIdScanner();
  RequestIdScanner(const RequestIdScanner&) = delete;
  RequestIdScanner& operator=(const RequestIdScanner&) = delete;

  // The next bytes of the message.
  void feed(std::string_view piece);

  // Ends the message: whether all of it, from its first byte, was one JSON
  // value and nothing after it.
  bool finish();

  // The top-level "id" member of the message, when it is a string (of at
  // most a kilobyte, valid UTF-8) or an integer and the bytes fed so far
  // follow the JSON grammar (other strings may hold bytes that are not
  // UTF-8); null otherwise.
  boost::json::value id() const;

  // Forgets everything, for the next message.
  void reset();

 private:
  struct Impl;
  std::size_t max_depth_;
  std::unique_ptr<Impl> impl_;
};

// The id of a whole message that could not be parsed, when the message
// follows the JSON grammar: strings that are not UTF-8 text and escapes of
// lone UTF-16 surrogates (a client that cut a string inside a character)
// are let through, nesting may go deep.
struct RecoveredId {
  boost::json::value id;        // null when there is none to trust
  bool grammar = false;         // the message follows the JSON grammar
  bool lone_surrogate = false;  // a string escapes a lone surrogate
};
RecoveredId recover_id(std::string_view message);

}  // namespace ledrix::mcp
