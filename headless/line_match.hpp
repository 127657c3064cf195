#pragma once

// RE2 calls over long lines made in a helper process, so that a search can
// stop inside them. RE2 offers no way to end a call part-way, and a pattern
// whose matches have no bounded length must see a line whole; over a line
// of many megabytes, a pattern whose automaton gives up makes RE2 fall back
// to matching that takes a microsecond or more per byte. Such a call runs in
// this program started again (with LINE_MATCH_ARGUMENT), which reads the
// pattern and the line from a memory file, answers on a pipe and is killed
// as soon as the search stops or runs out of time.

#include <re2/re2.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "ledrix_lib/result.hpp"

namespace ledrix::headless {

// The options every search pattern is compiled with, in the server and in
// the helper alike.
re2::RE2::Options regex_options(bool case_sensitive);

// The first argument that makes ledrix-headless the helper; the second is
// the process id of the server that started it.
inline constexpr std::string_view LINE_MATCH_ARGUMENT = "--line-match-helper";

// The span of a match's last group asked for, in offsets of the text
// searched.
struct LineMatchSpan {
  std::size_t start = 0;
  std::size_t size = 0;
};

class LineMatchHelper {
 public:
  // Calls of at least this much work (bytes times the program's
  // instructions) go to the helper: at RE2's slowest, about 0.1 s of CPU.
  static constexpr std::uint64_t DEFAULT_MIN_WORK = std::uint64_t{64} << 20;
  // The most helpers that run at once; more calls wait for one to end.
  static constexpr unsigned MOST_RUNNING = 4;

  // The one helper setting of the process, which searches ask.
  static LineMatchHelper& shared();

  LineMatchHelper() = default;
  LineMatchHelper(const LineMatchHelper&) = delete;
  LineMatchHelper& operator=(const LineMatchHelper&) = delete;

  // From now on calls of at least `min_work` run in `program` (this program,
  // as main gives it: "/proc/self/exe"). Until then, and after stop(), every
  // call runs in the calling thread.
  void start(std::string program, std::uint64_t min_work = DEFAULT_MIN_WORK);
  void stop();

  // Whether a call of `work` goes to a helper.
  bool wanted(std::uint64_t work) const {
    return running_.load(std::memory_order_relaxed) && work >= min_work_.load(std::memory_order_relaxed);
  }

  // How many calls helpers have answered (for tests and diagnostics).
  std::uint64_t answered() const { return answered_.load(std::memory_order_relaxed); }

  enum class Outcome {
    matched,  // `span` holds the match
    none,     // no match
    stopped,  // `stopped` said so: the helper is killed
    failed,   // no helper could be run or it gave no answer: match here
  };

  // What RE2::Match(text, from, end, UNANCHORED, groups) of `pattern`
  // (compiled with regex_options) gives, with `groups` 1 or 2 and the span
  // that of the last group. `stopped` is asked every few milliseconds while
  // the helper runs, or waits for its turn.
  Outcome match(std::string_view pattern, bool case_sensitive, int groups, std::string_view text, std::size_t from,
                std::size_t end, const std::function<bool()>& stopped, LineMatchSpan& span);

 private:
  bool take_slot(const std::function<bool()>& stopped);
  void give_slot();
  std::string program() const;

  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> min_work_{DEFAULT_MIN_WORK};
  std::atomic<std::uint64_t> answered_{0};
  mutable std::mutex mutex_;
  std::string program_;
  unsigned in_use_ = 0;  // under mutex_
};

// The helper's side: reads the call from the memory file `in`, makes it, and
// writes the answer to `out`. The error says what was wrong with the call
// or what failed.
Result<void> answer_line_match(int in, int out);

}  // namespace ledrix::headless
