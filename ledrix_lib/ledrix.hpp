#pragma once

// Top level of the command: the usage and version texts and the dispatcher
// of one classified invocation.

#include <string_view>

#include "ledrix_build_config.hpp"
#include "ledrix_lib/cli.hpp"

namespace ledrix {

inline constexpr std::string_view VERSION_TEXT = "ledrix " LEDRIX_VERSION "\n";

inline constexpr std::string_view USAGE_TEXT =
    "ledrix " LEDRIX_VERSION
    "\n"
    "\n"
    "USAGE:\n"
    "  ledrix                 launch the app\n"
    "  ledrix <path>          open a folder as a vault, or a .md file\n"
    "  ledrix <subcommand>    agent access to the running app (read/search/write/\u2026)\n"
    "  ledrix skill           print the agent skill\n"
    "  ledrix --version|-V\n"
    "  ledrix --help|-h\n";

static_assert(VERSION_TEXT.size() == 13);
static_assert(USAGE_TEXT.size() == 295);

// Carries out one invocation and returns the process exit code (0 to 3).
int run_cli_invocation(cli::Invocation invocation);

}  // namespace ledrix
