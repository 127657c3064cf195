#pragma once

// The `skill` subcommand: print the agent skill, or install it as SKILL.md.

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "ledrix_lib/result.hpp"

namespace ledrix::cli_skill {

// Runs `ledrix skill` with the words after "skill"; returns 0, 1 or 2.
int run_skill(std::span<const std::string> args);

// Installs the skill into `dir`/use-ledrix/SKILL.md, or below the default
// skills directory (~/.claude/skills) when no directory is given. Returns the
// path written or an error message. Prints nothing.
Result<std::filesystem::path> install_skill_to(const std::optional<std::filesystem::path>& dir);

}  // namespace ledrix::cli_skill
