#pragma once

// The tool table: one tool per agent subcommand of the ledrix command, its
// description for a model, its input schema, and how its arguments become
// the very request the command sends.

#include <span>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "ledrix_lib/cli_client.hpp"
#include "ledrix_lib/result.hpp"

namespace ledrix::mcp {

enum class ArgKind { String, Boolean };

struct ArgSpec {
  std::string_view name;
  ArgKind kind;
  bool required;
  // The query key of a read tool: a string goes as (key, value), a true
  // boolean as (key, "true"), in table order. Empty for write arguments.
  std::string_view query_key;
  std::string_view description;
};

struct ToolSpec {
  std::string_view name;
  std::string_view title;
  std::string_view description;
  std::span<const ArgSpec> args;
  // A read: the GET endpoint. A write: empty, and `op` names the operation.
  std::string_view endpoint;
  std::string_view op;
  bool destructive = false;
  bool idempotent = false;
  // The member of structuredContent that carries an array reply.
  std::string_view array_member = "items";

  bool is_write() const { return endpoint.empty(); }
};

std::span<const ToolSpec> tool_table();

// `name` in double quotes, cut to a few dozen bytes (at a character
// boundary) so that a message naming a client's text stays short.
std::string quote_name(std::string_view name);

// The tool named `name`, or nullptr.
const ToolSpec* find_tool(std::string_view name);

// The tool's entry in a tools/list result.
boost::json::object tool_listing(const ToolSpec& tool);

struct PlannedCall {
  cli_client::RequestPlan plan;
  std::string content;  // the note text of a write
};

// Checks `arguments` against the tool's schema and gives the request to
// send, or a one-line message naming the offending member.
Result<PlannedCall> plan_call(const ToolSpec& tool, const boost::json::object& arguments);

}  // namespace ledrix::mcp
