#pragma once

// The tool table: one tool per agent subcommand of the ledrix command, its
// description for a model and its input schema. Endpoint, query keys and
// flags come from the subcommand table, so a tool sends the very request
// the command sends.

#include <boost/json/object.hpp>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "ledrix_lib/cli_client.hpp"
#include "ledrix_lib/result.hpp"
#include "ledrix_lib/subcommands.hpp"

namespace ledrix::mcp {

enum class ArgKind { String, Boolean };

// A tool argument and where it goes in the request of the tool's
// subcommand: one of its positional arguments, one of its flags, or the
// note text of a write. Type and whether it is required follow from that.
struct ArgSpec {
  enum class Target { Positional, Flag, Content };

  std::string_view name;
  std::string_view description;
  Target target = Target::Content;
  std::size_t position = 0;         // for Positional: its index
  const cli::Flag* flag = nullptr;  // for Flag

  constexpr ArgKind kind() const {
    return target == Target::Flag && !flag->takes_value ? ArgKind::Boolean : ArgKind::String;
  }
  constexpr bool required() const { return target != Target::Flag; }
};

// The subcommand's positional argument `position`, as the tool's `name`.
constexpr ArgSpec positional(std::size_t position, std::string_view name, std::string_view description) {
  return ArgSpec{name, description, ArgSpec::Target::Positional, position, nullptr};
}

// The subcommand's flag typed as `option`, named as it is sent ("--whole-word"
// becomes "wholeWord"). An unknown option does not compile.
consteval ArgSpec flag(std::string_view option, std::string_view description) {
  for (const cli::Flag& f : cli::FLAGS) {
    if (f.option == option) return ArgSpec{f.key, description, ArgSpec::Target::Flag, 0, &f};
  }
  throw "no such flag";
}

constexpr ArgSpec content(std::string_view description) {
  return ArgSpec{"content", description, ArgSpec::Target::Content, 0, nullptr};
}

struct ToolSpec {
  std::string_view name;
  const cli::Subcommand* command = nullptr;  // whose request the tool sends
  std::string_view title;
  std::string_view description;
  std::span<const ArgSpec> args;  // in the order the schema lists them
  bool destructive = false;
  bool idempotent = false;
  // The member of structuredContent that carries an array reply.
  std::string_view array_member = "items";

  constexpr bool is_write() const { return command->writes(); }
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
