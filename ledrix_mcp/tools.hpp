#pragma once

// The tool table: one tool per agent subcommand of the ledrix command, its
// description for a model and its input schema. Endpoint, query keys and
// flags come from the subcommand table, so a tool sends the very request
// the command sends.

#include <boost/json/object.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ledrix_lib/cli_client.hpp"
#include "ledrix_lib/result.hpp"
#include "ledrix_lib/subcommands.hpp"

namespace ledrix::mcp {

enum class ArgKind { String, Boolean, Integer };

// A tool argument and where it goes in the request of the tool's
// subcommand: one of its positional arguments, one of its flags, the note
// text of a write, a query parameter the subcommand itself does not send
// (Query, for a GET), or the text of a member that flags choose (Choice:
// "position" of a patch, the flags with that key). Type and whether it is
// required follow from that.
struct ArgSpec {
  enum class Target { Positional, Flag, Content, Query, Choice };

  std::string_view name;
  std::string_view description;
  Target target = Target::Content;
  std::size_t position = 0;         // for Positional: its index
  const cli::Flag* flag = nullptr;  // for Flag
  bool integer = false;             // a Positional or Query given as a whole number
  std::uint64_t min = 0;            // the range of an integer
  std::uint64_t max = cli::NO_UPPER_BOUND;
  std::string_view fallback{};  // for Flag and Query: what is sent when the argument is left out

  constexpr ArgKind kind() const {
    if (target == Target::Flag) {
      if (flag->number) return ArgKind::Integer;
      return flag->takes_value ? ArgKind::String : ArgKind::Boolean;
    }
    return integer ? ArgKind::Integer : ArgKind::String;
  }
  constexpr std::uint64_t lowest() const { return target == Target::Flag ? flag->min : min; }
  constexpr std::uint64_t highest() const { return target == Target::Flag ? flag->max : max; }
  constexpr bool required() const { return target == Target::Positional || target == Target::Content; }
};

// The subcommand's positional argument `position`, as the tool's `name`.
constexpr ArgSpec positional(std::size_t position, std::string_view name, std::string_view description) {
  return ArgSpec{name, description, ArgSpec::Target::Positional, position, nullptr};
}

// The same, given as a whole number of at least `min`.
constexpr ArgSpec positional_number(std::size_t position, std::string_view name, std::string_view description,
                                    std::uint64_t min) {
  return ArgSpec{name, description, ArgSpec::Target::Positional, position, nullptr, true, min};
}

// The subcommand's flag typed as `option`, named as it is sent ("--whole-word"
// becomes "wholeWord"), sent as `fallback` when left out unless that is
// empty. An unknown option does not compile.
consteval ArgSpec flag(std::string_view option, std::string_view description, std::string_view fallback = {}) {
  for (const cli::Flag& f : cli::FLAGS) {
    if (f.option == option) {
      return ArgSpec{f.key, description, ArgSpec::Target::Flag, 0, &f, false, 0, cli::NO_UPPER_BOUND, fallback};
    }
  }
  throw "no such flag";
}

constexpr ArgSpec content(std::string_view description) {
  return ArgSpec{"content", description, ArgSpec::Target::Content, 0, nullptr};
}

// The query parameter `name`, a text, or a whole number from `min` to `max`
// when `integer`.
constexpr ArgSpec query(std::string_view name, std::string_view description, bool integer = false,
                        std::uint64_t min = 0, std::uint64_t max = cli::NO_UPPER_BOUND,
                        std::string_view fallback = {}) {
  return ArgSpec{name, description, ArgSpec::Target::Query, 0, nullptr, integer, min, max, fallback};
}

// The member `name` that the subcommand's flags with that key choose.
constexpr ArgSpec choice(std::string_view name, std::string_view description) {
  return ArgSpec{name, description, ArgSpec::Target::Choice, 0, nullptr};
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
