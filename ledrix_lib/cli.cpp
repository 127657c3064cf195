/*
 * Tests the first argument against fixed words, then the subcommand table, and falls back to a
 * target.
 */
#include "ledrix_lib/cli.hpp"

#include <algorithm>

namespace ledrix::cli {

bool is_agent_subcommand(std::string_view name) { return find_subcommand(name) != nullptr; }

Invocation classify_args(std::span<const std::string> args) {
  // Both front() and subspan(1) below need at least one argument.
  if (args.empty()) return Launch{};
  const std::string& first = args.front();
  if (first == "-h" || first == "--help") return HelpOrVersion{true};
  if (first == "-V" || first == "--version") return HelpOrVersion{false};
  const auto rest = args.subspan(1);
  if (first == "skill") return Skill{{rest.begin(), rest.end()}};
  if (is_agent_subcommand(first)) return Agent{first, {rest.begin(), rest.end()}};
  // Later arguments are dropped: `notes extra` yields Open{"notes"}.
  return Open{first};
}

}  // namespace ledrix::cli
