#pragma once

// Classification of the command line into one invocation, by its first
// argument alone.

#include <array>
#include <cstddef>
#include <iterator>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ledrix_lib/subcommands.hpp"

namespace ledrix::cli {

// No arguments at all ("launch the app").
struct Launch {
  bool operator==(const Launch&) const = default;
};

// -h/--help (help true) or -V/--version (help false).
struct HelpOrVersion {
  bool help = false;
  bool operator==(const HelpOrVersion&) const = default;
};

// `skill` and the arguments after it.
struct Skill {
  std::vector<std::string> args;
  bool operator==(const Skill&) const = default;
};

// One of the agent subcommands and the arguments after it.
struct Agent {
  std::string name;
  std::vector<std::string> args;
  bool operator==(const Agent&) const = default;
};

// Anything else ("open a folder as a vault, or a .md file").
struct Open {
  std::string target;
  bool operator==(const Open&) const = default;
};

using Invocation = std::variant<Launch, HelpOrVersion, Skill, Agent, Open>;

// The agent subcommand names, in the order the request planner lists them.
inline constexpr auto AGENT_SUBCOMMANDS = [] {
  std::array<std::string_view, std::size(SUBCOMMANDS)> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = SUBCOMMANDS[i].name;
  return names;
}();

bool is_agent_subcommand(std::string_view name);

// Classifies the arguments that follow the program name. Total: whatever it
// does not recognise becomes `Open`.
Invocation classify_args(std::span<const std::string> args);

}  // namespace ledrix::cli
