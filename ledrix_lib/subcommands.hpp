#pragma once

// The agent subcommands and their flags: one row each, read by the argument
// classifier, the request planner and the MCP bridge's tools. Adding a
// subcommand is adding a row here (and, for the bridge, its tool row).

#include <array>
#include <cstddef>
#include <string_view>

namespace ledrix::cli {

// Which flags a subcommand accepts, and the refusal when it gets others.
enum class FlagPolicy {
  None,    // no flags at all: "{name} takes no flags"
  Search,  // everything but --force: "{name} does not take --force"
  Write,   // only --force: "{name} takes no such flags"
};

// A flag of the agent subcommands. A search sends it as a query parameter
// named `key` (a value flag with its value, a switch as "true"); a write
// sends it as the body member `key`.
struct Flag {
  std::string_view option;  // as typed: "--whole-word"
  std::string_view key;
  bool takes_value = false;
  FlagPolicy taken_by = FlagPolicy::None;  // the subcommands that accept it
};

// In the order a search sends them.
inline constexpr Flag FLAGS[] = {
    {"--vault", "vault", true, FlagPolicy::Search},
    {"--case-sensitive", "caseSensitive", false, FlagPolicy::Search},
    {"--whole-word", "wholeWord", false, FlagPolicy::Search},
    {"--regex", "regex", false, FlagPolicy::Search},
    {"--force", "force", false, FlagPolicy::Write},
};

// The position of `flag`, a row of FLAGS, in the table.
constexpr std::size_t flag_index(const Flag& flag) { return static_cast<std::size_t>(&flag - FLAGS); }

// The flag typed as `option`, or null.
constexpr const Flag* find_flag(std::string_view option) {
  for (const Flag& f : FLAGS) {
    if (f.option == option) return &f;
  }
  return nullptr;
}

struct Subcommand {
  std::string_view name;
  // The GET endpoint; empty for a write, which goes to the write endpoint.
  std::string_view endpoint;
  // What each positional argument is: a query parameter of a GET, or
  // "vault" and "path" of a write. Unused slots are empty.
  std::array<std::string_view, 2> positional{};
  // The arguments shown in the usage line; empty when there are none.
  std::string_view synopsis;
  FlagPolicy flags = FlagPolicy::None;
  // Whether the last positional argument may be left out.
  bool last_optional = false;

  constexpr std::size_t positional_count() const {
    return static_cast<std::size_t>(!positional[0].empty()) + static_cast<std::size_t>(!positional[1].empty());
  }
  // How many positional arguments an invocation must give.
  constexpr std::size_t required_count() const { return positional_count() - (last_optional ? 1 : 0); }
  constexpr bool writes() const { return endpoint.empty(); }
  constexpr bool accepts(const Flag& flag) const { return flags != FlagPolicy::None && flags == flag.taken_by; }
};

inline constexpr Subcommand SUBCOMMANDS[] = {
    {"ping", "/v1/ping", {}, "", FlagPolicy::None},
    {"info", "/v1/info", {}, "", FlagPolicy::None},
    {"tabs", "/v1/tabs", {}, "", FlagPolicy::None},
    {"vaults", "/v1/vaults", {}, "", FlagPolicy::None},
    {"recent", "/v1/recent", {}, "", FlagPolicy::None},
    {"selection", "/v1/selection", {}, "", FlagPolicy::None},
    {"active", "/v1/active-note", {}, "", FlagPolicy::None},
    {"notes", "/v1/notes", {"vault", ""}, "<vault>", FlagPolicy::None},
    {"paths", "/v1/paths", {"vault", "prefix"}, "<vault> [<prefix>]", FlagPolicy::None, true},
    {"read", "/v1/read", {"vault", "path"}, "<vault> <path>", FlagPolicy::None},
    {"outline", "/v1/outline", {"vault", "path"}, "<vault> <path>", FlagPolicy::None},
    {"search",
     "/v1/search",
     {"q", ""},
     "<query> [--vault v] [--case-sensitive] [--whole-word] [--regex]",
     FlagPolicy::Search},
    {"create", "", {"vault", "path"}, "<vault> <path>", FlagPolicy::Write},
    {"update", "", {"vault", "path"}, "<vault> <path>", FlagPolicy::Write},
    {"append", "", {"vault", "path"}, "<vault> <path>", FlagPolicy::Write},
    {"edit-active", "", {}, "[--force]", FlagPolicy::Write},
};

// The row named `name`, or null.
constexpr const Subcommand* find_subcommand(std::string_view name) {
  for (const Subcommand& s : SUBCOMMANDS) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

}  // namespace ledrix::cli
