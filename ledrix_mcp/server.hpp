#pragma once

// The MCP message handler: one JSON-RPC 2.0 message in, at most one reply
// out. It never throws and never prints; the program around it moves lines.

#include <boost/json/value.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "ledrix_mcp/app.hpp"

namespace ledrix::mcp {

inline constexpr std::string_view SERVER_NAME = "ledrix-mcp";
inline constexpr std::string_view NEWEST_PROTOCOL_VERSION = "2025-11-25";
inline constexpr std::string_view OLDER_PROTOCOL_VERSION = "2025-06-18";

// Deepest nesting of arrays and objects accepted in a message.
inline constexpr std::size_t MAX_JSON_DEPTH = 64;

// JSON-RPC error codes.
inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;
inline constexpr int INTERNAL_ERROR = -32603;
inline constexpr int RESOURCE_NOT_FOUND = -32002;

struct ServerOptions {
  bool read_only = false;  // leave the write tools out and refuse them
};

class Server {
 public:
  Server(App& app, ServerOptions options) : app_(app), options_(options) {}

  // Handles one message (a line without its line feed) and gives the reply
  // line without a line feed, or nothing for a notification or a blank line.
  std::optional<std::string> handle_line(std::string_view line);

  // The reply to a message longer than `limit` bytes, which was not kept;
  // `id` is the request id found in it, or null.
  static std::string oversized_reply(std::size_t limit, const boost::json::value& id);

 private:
  App& app_;
  ServerOptions options_;
};

}  // namespace ledrix::mcp
