#pragma once

// Runs a program as a child process with a given environment, standard input
// and working directory, and collects its exit code and both output streams;
// or starts one in the background, its output going to files.

#include <sys/types.h>

#include <chrono>
#include <csignal>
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

struct SpawnOptions {
  std::vector<std::string> args;                          // after the program path
  std::map<std::string, std::optional<std::string>> env;  // overrides; nullopt unsets
  std::filesystem::path out;                              // standard output, created or truncated
  std::filesystem::path err;                              // standard error; shares `out` when the same path
};

// A program running in the background, standard input /dev/null. Dropped
// while it still runs, it is sent SIGTERM and waited for. Waits are bounded:
// a child still running at the end of one is killed with SIGKILL.
class Child {
 public:
  static constexpr std::chrono::milliseconds WAIT_LIMIT{60000};

  Child(const std::string& program, const SpawnOptions& options);
  ~Child() { (void)stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Its process id while it runs or has not been waited for; -1 after.
  pid_t pid() const { return pid_; }
  // True once it has ended (it is then waited for, its exit code known);
  // true at once when it could not be started.
  bool ended();
  // Waits for it to end by itself; gives its exit code.
  int wait_exit(std::chrono::milliseconds limit = WAIT_LIMIT);
  // Sends `sig` unless it has ended, then waits; gives its exit code.
  int stop(int sig = SIGTERM, std::chrono::milliseconds limit = WAIT_LIMIT);
  // The exit code once ended: -1 while it runs, when killed by a signal or
  // when it could not be started.
  int exit_code() const { return exit_code_; }

 private:
  void reaped(int status);

  pid_t pid_ = -1;
  int exit_code_ = -1;
};

}  // namespace ledrix::test
