#include "headless/line_match.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "ledrix_lib/fd.hpp"
#include "ledrix_lib/platform.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration): unistd.h declares it only with _GNU_SOURCE

namespace ledrix::headless {
namespace {

// Room for the automata of large case-folded patterns; a DFA that runs out of
// memory makes RE2 fall back to much slower matching.
constexpr std::int64_t RE2_MEMORY = std::int64_t{64} << 20;

// How often a call that waits for a helper asks whether to stop.
constexpr std::chrono::milliseconds POLL{5};

// The call as the memory file holds it: this header, the pattern, then the
// text (the part searched, with the byte before and after it, when there are
// such bytes: every empty-width assertion of RE2 looks at most one byte
// beyond the position it stands at).
struct CallHeader {
  std::array<char, 8> magic;
  std::uint32_t case_sensitive;
  std::int32_t groups;
  std::uint64_t pattern_size;
  std::uint64_t text_size;
  std::uint64_t from;  // the part searched, in offsets of the text
  std::uint64_t end;
};
constexpr std::array<char, 8> MAGIC = {'l', 'e', 'd', 'r', 'i', 'x', 'L', '1'};

// The answer: "N" for no match, or "M" and the group's start and size.
constexpr char NO_MATCH = 'N';
constexpr char MATCH = 'M';
constexpr std::size_t MATCH_ANSWER = 1 + 2 * sizeof(std::uint64_t);

void append_number(std::string& out, std::uint64_t n) {
  char bytes[sizeof n];
  std::memcpy(bytes, &n, sizeof n);
  out.append(bytes, sizeof n);
}

std::uint64_t number_at(std::string_view in, std::size_t at) {
  std::uint64_t n = 0;
  std::memcpy(&n, in.data() + at, sizeof n);
  return n;
}

// Writes the call into a fresh memory file; nothing when the system refuses.
Fd call_file(std::string_view pattern, bool case_sensitive, int groups, std::string_view text, std::size_t from,
             std::size_t end) {
  Fd file(::memfd_create("ledrix-line-match", MFD_CLOEXEC));
  if (!file) return {};
  const CallHeader header{MAGIC, case_sensitive ? 1U : 0U, groups, pattern.size(), text.size(), from, end};
  std::string head(sizeof header, '\0');
  std::memcpy(head.data(), &header, sizeof header);
  head.append(pattern);
  if (platform::write_all(file.get(), head).failed() || platform::write_all(file.get(), text).failed()) return {};
  return file;
}

// Waits for the child to end, after a signal too.
void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Starts `program` as the helper with the call on its standard input and
// `answer` as its standard output; its other descriptors are closed, and
// the signals the server ignores or blocks are its defaults again.
pid_t spawn_helper(const std::string& program, int call, int answer) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (::posix_spawn_file_actions_init(&actions) != 0) return -1;
  if (::posix_spawnattr_init(&attributes) != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (const int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, signal);
  bool ready = ::posix_spawn_file_actions_adddup2(&actions, call, 0) == 0 &&
               ::posix_spawn_file_actions_adddup2(&actions, answer, 1) == 0 &&
               ::posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0 &&
               ::posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
               ::posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
               ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  pid_t pid = -1;
  if (ready) {
    std::string name = "ledrix-headless";
    std::string argument(LINE_MATCH_ARGUMENT);
    std::string parent = std::to_string(::getpid());
    std::array<char*, 4> argv = {name.data(), argument.data(), parent.data(), nullptr};
    ready = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ) == 0;
  }
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  return ready ? pid : -1;
}

// Reads the helper's answer (at most a little more than the longest one)
// until it ends, then waits for it; false, the helper killed, once
// `stopped` says so first.
bool wait_for_answer(pid_t pid, int in, const std::function<bool()>& stopped, std::string& answer) {
  for (;;) {
    const int waited = platform::wait_until_ready(in, POLLIN, std::chrono::steady_clock::now() + POLL);
    if (waited == ETIMEDOUT) {
      if (!stopped()) continue;
      (void)::kill(pid, SIGKILL);
      reap(pid);
      return false;
    }
    if (waited != 0) break;
    std::array<char, 64> bytes{};
    const ssize_t got = platform::retry_io(in, POLLIN, [&] { return ::read(in, bytes.data(), bytes.size()); });
    if (got <= 0 || answer.size() > MATCH_ANSWER) break;  // its end, or more than an answer
    answer.append(bytes.data(), static_cast<std::size_t>(got));
  }
  (void)::kill(pid, SIGKILL);  // in case it wrote too much and goes on
  reap(pid);
  return true;
}

}  // namespace

re2::RE2::Options regex_options(bool case_sensitive) {
  re2::RE2::Options options;
  options.set_case_sensitive(case_sensitive);
  options.set_never_nl(true);
  options.set_log_errors(false);
  options.set_max_mem(RE2_MEMORY);
  return options;
}

LineMatchHelper& LineMatchHelper::shared() {
  static LineMatchHelper helper;
  return helper;
}

void LineMatchHelper::start(std::string program, std::uint64_t min_work) {
  const std::lock_guard lock(mutex_);
  program_ = std::move(program);
  min_work_.store(min_work, std::memory_order_relaxed);
  running_.store(true, std::memory_order_relaxed);
}

void LineMatchHelper::stop() { running_.store(false, std::memory_order_relaxed); }

std::string LineMatchHelper::program() const {
  const std::lock_guard lock(mutex_);
  return program_;
}

bool LineMatchHelper::take_slot(const std::function<bool()>& stopped) {
  for (;;) {
    {
      const std::lock_guard lock(mutex_);
      if (in_use_ < MOST_RUNNING) {
        ++in_use_;
        return true;
      }
    }
    if (stopped()) return false;
    std::this_thread::sleep_for(POLL);
  }
}

void LineMatchHelper::give_slot() {
  const std::lock_guard lock(mutex_);
  --in_use_;
}

LineMatchHelper::Outcome LineMatchHelper::match(std::string_view pattern, bool case_sensitive, int groups,
                                                std::string_view text, std::size_t from, std::size_t end,
                                                const std::function<bool()>& stopped, LineMatchSpan& span) {
  if (!take_slot(stopped)) return Outcome::stopped;
  class Slot {
   public:
    explicit Slot(LineMatchHelper& helper) : helper_(helper) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { helper_.give_slot(); }

   private:
    LineMatchHelper& helper_;
  } slot(*this);

  const std::size_t first = from > 0 ? from - 1 : 0;
  const std::size_t last = std::min(text.size(), end + 1);
  Fd call = call_file(pattern, case_sensitive, groups, text.substr(first, last - first), from - first, end - first);
  if (!call) return Outcome::failed;
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) return Outcome::failed;
  Fd answer_in(ends[0]);
  Fd answer_out(ends[1]);
  const pid_t pid = spawn_helper(program(), call.get(), answer_out.get());
  if (pid < 0) return Outcome::failed;
  call.reset();
  answer_out.reset();

  std::string answer;
  if (!wait_for_answer(pid, answer_in.get(), stopped, answer)) return Outcome::stopped;
  if (answer.size() == 1 && answer[0] == NO_MATCH) {
    answered_.fetch_add(1, std::memory_order_relaxed);
    return Outcome::none;
  }
  if (answer.size() != MATCH_ANSWER || answer[0] != MATCH) return Outcome::failed;
  const std::uint64_t start = number_at(answer, 1);
  const std::uint64_t size = number_at(answer, 1 + sizeof(std::uint64_t));
  // The group lies within the part searched.
  if (start < from - first || start > end - first || size > end - first - start) return Outcome::failed;
  span.start = first + start;
  span.size = size;
  answered_.fetch_add(1, std::memory_order_relaxed);
  return Outcome::matched;
}

Result<void> answer_line_match(int in, int out) {
  struct stat status {};
  if (::fstat(in, &status) != 0) return platform::os_error(errno);
  if (!S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) < sizeof(CallHeader)) {
    return Error{"the standard input holds no call"};
  }
  const auto size = static_cast<std::size_t>(status.st_size);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, in, 0);
  if (mapped == MAP_FAILED) return platform::os_error(errno);
  class Mapping {
   public:
    Mapping(void* at, std::size_t size) : at_(at), size_(size) {}
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() { ::munmap(at_, size_); }

   private:
    void* at_;
    std::size_t size_;
  } mapping(mapped, size);
  const char* bytes = static_cast<const char*>(mapped);

  CallHeader header{};
  std::memcpy(&header, bytes, sizeof header);
  const std::size_t rest = size - sizeof header;
  if (header.magic != MAGIC || header.case_sensitive > 1 || header.groups < 1 || header.groups > 2 ||
      header.pattern_size > rest || header.text_size != rest - header.pattern_size || header.end > header.text_size ||
      header.from > header.end) {
    return Error{"the call is malformed"};
  }
  const re2::StringPiece pattern(bytes + sizeof header, header.pattern_size);
  const re2::StringPiece text(pattern.data() + pattern.size(), header.text_size);
  const re2::RE2 re(pattern, regex_options(header.case_sensitive != 0));
  if (!re.ok()) return Error{"invalid pattern: " + re.error()};
  std::array<re2::StringPiece, 2> found;
  std::string answer;
  if (re.Match(text, header.from, header.end, re2::RE2::UNANCHORED, found.data(), header.groups)) {
    const re2::StringPiece& group = found[static_cast<std::size_t>(header.groups) - 1];
    answer += MATCH;
    const char* at = group.data() != nullptr ? group.data() : found[0].data();
    append_number(answer, static_cast<std::uint64_t>(at - text.data()));
    append_number(answer, group.size());
  } else {
    answer += NO_MATCH;
  }
  return platform::write_all(out, answer);
}

}  // namespace ledrix::headless
