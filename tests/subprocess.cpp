/*
 * Runs programs for tests in two ways. run_program feeds input and collects output through pipes
 * in one poll loop, under a single deadline, and returns once the process has been reaped. Child
 * starts a process in the background with its output going to files, and its pid_ stays positive
 * until ended or wait_exit reaps it. Both ways build their environment and argument arrays with
 * the same helpers, whose strings must outlive the pointers taken from them.
 */
#include "subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

extern char** environ;

namespace ledrix::test {
namespace {

// The map keeps one value per name, so an override replaces the inherited entry, and a nullopt
// value removes it.
std::vector<std::string> merged_environment(const RunOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    // Splitting at the first '=' keeps later ones in the value: "A=b=c" gives the name "A" and the
    // value "b=c".
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : options.env) {
    if (value) {
      env[key] = *value;
    } else {
      env.erase(key);
    }
  }
  std::vector<std::string> out;
  for (const auto& [key, value] : env) out.push_back(key + "=" + value);
  return out;
}

// The program's arguments as exec takes them: its path, then `args`.
std::vector<std::string> command_line(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> line = {program};
  line.insert(line.end(), args.begin(), args.end());
  return line;
}

// The null-ended array of pointers into `strings` that exec and
// posix_spawn take; valid while `strings` is unchanged.
std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

RunResult run_program(const std::string& program, const RunOptions& options) {
  // The child may exit without reading its input.
  std::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // With O_CLOEXEC the original pipe ends vanish at execve and only the copies made by dup2
  // remain. Otherwise the child would hold the write end of its own input and never see it end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    return {};
  }
  std::vector<std::string> env = merged_environment(options);
  const std::vector<char*> envp = pointers_to(env);
  std::vector<std::string> args = command_line(program, options.args);
  const std::vector<char*> argv = pointers_to(args);

  // A reader that is gone before the child starts, so its first write
  // always meets a closed pipe, whichever process runs first.
  if (options.close_stdout_early) {
    ::close(out[0]);
    out[0] = -1;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (options.stdin_fd >= 0) {
      ::dup2(options.stdin_fd, 0);
    } else if (options.stdin_text) {
      ::dup2(in[0], 0);
    } else {
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
    }
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // O_NONBLOCK belongs to the open file description and not to the descriptor. It therefore
    // survives execve, and a stdin_fd passed in by the caller becomes non-blocking for the caller
    // as well.
    if (options.nonblocking_stdio) {
      for (int fd : {0, 1}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    if (options.cwd && ::chdir(options.cwd->c_str()) != 0) _exit(127);
    // The group changes first, because a process that has given up root through setuid may no
    // longer set its group. The same number serves as group and user.
    if (options.uid && (::setgid(*options.uid) != 0 || ::setuid(*options.uid) != 0)) _exit(126);
    ::execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);

  RunResult result;
  std::string pending = options.stdin_text.value_or("");
  int stdin_fd = in[1];
  // Without text the write end closes at once, so stdin_delay has no effect then. With text it
  // becomes non-blocking, so that a child slow to read cannot stall the loop and the reading of
  // its output.
  if (!options.stdin_text || pending.empty()) {
    ::close(stdin_fd);
    stdin_fd = -1;
  } else {
    ::fcntl(stdin_fd, F_SETFL, O_NONBLOCK);
  }
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + options.timeout;
  const auto input_from = start + options.stdin_delay;
  // Standard error always counts; standard output does not if its reader was closed early.
  int open_outputs = (out[0] >= 0 ? 1 : 0) + 1;
  while (open_outputs > 0 || stdin_fd >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Output gathered before the deadline stays in the result.
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    const bool input_due = now >= input_from;
    int wait_ms = static_cast<int>(left.count());
    if (!input_due) {
      // Until the input is due, poll ignores its descriptor and wakes no later than the due time:
      // with 5000 ms left and input due in 200 ms it waits at most 200. Rounding up matters, since
      // 0.4 ms cut to 0 would make the loop spin.
      wait_ms =
          std::min(wait_ms, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(input_from - now).count()));
    }
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {input_due ? stdin_fd : -1, POLLOUT, 0}};
    // An interrupted poll carries on with revents still zero, so both handlers below are skipped
    // and the time left is worked out again.
    if (::poll(fds, 3, wait_ms) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        (i == 0 ? out[0] : err[0]) = -1;
        --open_outputs;
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      // A pipe may take only part of the text: if 65536 of 100000 bytes go in, 34464 stay pending
      // for the next round. EAGAIN keeps the rest, while another error, such as EPIPE from a child
      // that closed its input, discards it.
      const ssize_t n = ::write(stdin_fd, pending.data(), pending.size());
      if (n > 0) pending.erase(0, static_cast<std::size_t>(n));
      if (n < 0 && errno != EAGAIN) pending.clear();
      if (pending.empty()) {
        ::close(stdin_fd);
        stdin_fd = -1;
      }
    }
  }
  // After a timeout or a failed poll some descriptors are still open here; those closed earlier
  // were set to -1.
  for (int fd : {out[0], err[0], stdin_fd}) {
    if (fd >= 0) ::close(fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

std::string copy_for_any_user(const std::string& program, const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  const fs::path copy = dir / fs::path(program).filename();
  fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
  fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  // Other users need the execute bit on the directory to reach the copy inside it. Directories
  // further up are not changed.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  return copy.string();
}

Child::Child(const std::string& program, const SpawnOptions& options) {
  RunOptions environment;
  environment.env = options.env;
  std::vector<std::string> env = merged_environment(environment);
  const std::vector<char*> envp = pointers_to(env);
  std::vector<std::string> args = command_line(program, options.args);
  const std::vector<char*> argv = pointers_to(args);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, options.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Opening the same path twice would give two separate offsets, and the streams would overwrite
  // each other. Duplicating descriptor 1 makes them share one.
  if (options.err == options.out) {
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, options.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

void Child::reaped(int status) {
  // Once reaped, the number may be given to another process, so it must not be signalled or waited
  // for again.
  pid_ = -1;
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Child::ended() {
  int status = 0;
  // WNOHANG makes waitpid return 0 while the child still runs, which leaves pid_ as it is.
  if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) reaped(status);
  return pid_ <= 0;
}

int Child::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ended()) {
    // ended is asked before the clock, so a child that has already finished is not killed even
    // with a limit of zero. A killed child yields -1, as reaped reports for one ended by a signal.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      reaped(status);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return exit_code_;
}

int Child::stop(int sig, std::chrono::milliseconds limit) {
  // The check keeps kill away from a pid_ of -1, which would signal every process the caller may
  // signal. A child that ignores `sig` is killed by wait_exit when the limit runs out.
  if (!ended()) ::kill(pid_, sig);
  return wait_exit(limit);
}

}  // namespace ledrix::test
