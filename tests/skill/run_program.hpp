#pragma once

// Runs a program to its end with a given working directory and environment
// overrides, collecting its exit code and both output streams.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ledrix::skill_test {

struct ProgramRun {
  int exit_code = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// `env` overrides the inherited environment; a nullopt value removes the
// variable.
ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                const std::map<std::string, std::optional<std::string>>& env, const std::string& cwd);

}  // namespace ledrix::skill_test
