#pragma once

// Finds the request id of a message too long to hold, from its bytes fed
// piece by piece, so that the refusal can still answer the request by its
// id. Holds the parser's state and the id, never the message.

#include <boost/json/value.hpp>
#include <memory>
#include <string_view>

namespace ledrix::mcp {

class RequestIdScanner {
 public:
  RequestIdScanner();
  ~RequestIdScanner();
  RequestIdScanner(const RequestIdScanner&) = delete;
  RequestIdScanner& operator=(const RequestIdScanner&) = delete;

  // The next bytes of the message.
  void feed(std::string_view piece);

  // The top-level "id" member of the message, when it is a string (of at
  // most a kilobyte) or an integer and the bytes fed so far are well-formed
  // JSON; null otherwise.
  boost::json::value id() const;

  // Forgets everything, for the next message.
  void reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ledrix::mcp
