#pragma once

// Runs a program as a child process with a given environment, standard input
// and working directory, and collects its exit code and both output streams.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ledrix::test {

struct RunOptions {
  std::vector<std::string> args;                          // after the program path
  std::map<std::string, std::optional<std::string>> env;  // overrides; nullopt unsets
  std::optional<std::string> stdin_text;                  // nullopt: /dev/null
  int stdin_fd = -1;                                      // inherited as stdin when >= 0
  std::optional<std::string> cwd;
  std::optional<unsigned> uid;               // run as this user id (needs root)
  bool close_stdout_early = false;           // stdout is a pipe with no reader
  bool nonblocking_stdio = false;            // the child's stdin and stdout pipes are O_NONBLOCK
  std::chrono::milliseconds stdin_delay{0};  // stdin_text is written only after this long
  std::chrono::milliseconds timeout{20000};
};

struct RunResult {
  int exit_code = -1;  // -1 when killed by a signal or timed out
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

RunResult run_program(const std::string& program, const RunOptions& options);

// Copies `program` into `dir` so that any user id can run it, whatever the
// permissions of the directories above the build tree; returns the copy's path.
std::string copy_for_any_user(const std::string& program, const std::filesystem::path& dir);

}  // namespace ledrix::test
