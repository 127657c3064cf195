#pragma once

// The MCP message handler: one JSON-RPC 2.0 message in, at most one reply
// out. It never throws and never prints; the program around it moves lines.
// A message is first accepted (parsed and checked, answered at once when
// the answer needs nothing of the app), then, when it asks the app, run,
// which may happen on another thread and be stopped.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "ledrix_mcp/app.hpp"

namespace ledrix::mcp {

inline constexpr std::string_view SERVER_NAME = "ledrix-mcp";
inline constexpr std::string_view NEWEST_PROTOCOL_VERSION = "2025-11-25";
inline constexpr std::string_view OLDER_PROTOCOL_VERSION = "2025-06-18";
// The revision without a handshake: each request names it in its _meta.
inline constexpr std::string_view STATELESS_PROTOCOL_VERSION = "2026-07-28";

// Deepest nesting of arrays and objects accepted in a message.
inline constexpr std::size_t MAX_JSON_DEPTH = 64;

// Most resources in one page of resources/list, and most values of one
// completion.
inline constexpr std::size_t RESOURCE_PAGE = 100;
inline constexpr std::size_t MAX_COMPLETIONS = 100;

// JSON-RPC error codes.
inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;
inline constexpr int INTERNAL_ERROR = -32603;
inline constexpr int RESOURCE_NOT_FOUND = -32002;
inline constexpr int UNSUPPORTED_PROTOCOL_VERSION = -32022;

struct ServerOptions {
  bool read_only = false;  // leave the write tools out and refuse them
};

// A request whose answer needs the app.
struct Job {
  boost::json::value id;
  std::string method;
  boost::json::object params;
  bool stateless = false;  // served by the rules of STATELESS_PROTOCOL_VERSION
};

// A client's notifications/cancelled: the id of the request it gave up.
struct Cancel {
  boost::json::value request_id;
};

// What a message is: nothing to answer, the answer itself, a request to run,
// or a cancellation.
using Accepted = std::variant<std::monostate, std::string, Job, Cancel>;

class Server {
 public:
  Server(App& app, ServerOptions options) : app_(app), options_(options) {}

  // Handles one message (a line without its line feed) and gives the reply
  // line without a line feed, or nothing for a notification or a blank line.
  std::optional<std::string> handle_line(std::string_view line);

  // The first half of handle_line: a reply at once, or the job to run.
  Accepted accept(std::string_view line) const;

  // The reply line of a job; its exchange with the app ends early once
  // `stop` is requested (the reply is then of no use).
  std::string run(const Job& job, std::stop_token stop = {}) const;

  // The reply to a message longer than `limit` bytes, which was not kept;
  // `id` is the request id found in it, or null.
  static std::string oversized_reply(std::size_t limit, const boost::json::value& id);

 private:
  App& app_;
  ServerOptions options_;
};

}  // namespace ledrix::mcp
