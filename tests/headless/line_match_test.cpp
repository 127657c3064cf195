// Long RE2 calls made by a helper process: the hits are those found in the
// search's own thread, and a stop or the deadline ends the helper at once.

#include "headless/line_match.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "headless/search.hpp"
#include "headless/search_hits.hpp"
#include "helpers.hpp"
#include "ledrix_lib/fd.hpp"
#include "subprocess.hpp"

namespace ledrix::test {
namespace {

using namespace std::chrono_literals;
using headless::LineMatchHelper;
using headless::SearchPattern;

class LineMatch : public ::testing::Test {
 protected:
  void TearDown() override { LineMatchHelper::shared().stop(); }
};

// Letters, spaces and dashes drawn from a fixed seed, with no line break.
std::string random_line(std::size_t size, std::uint32_t seed) {
  static constexpr std::string_view ALPHABET = "abcdefghijklmnopqrstuvwxyz      -";
  std::string line(size, ' ');
  for (char& c : line) {
    seed = seed * 1664525U + 1013904223U;
    c = ALPHABET[(seed >> 16) % ALPHABET.size()];
  }
  return line;
}

std::string hits_of(const SearchPattern& pattern, std::string_view text) {
  std::string out;
  pattern.append_hits(text, out);
  return out;
}

// Every line longer than one RE2 call is matched by a helper here (the
// least work is 0), and the hits are byte for byte those of RE2 in this
// thread: at a line's start and end, after a literal far into the line,
// with anchors and word boundaries at the edges of what the helper is
// given, whole words, case-folded non-ASCII letters, empty matches and a
// pattern whose automaton gives up. A helper that cannot be started leaves
// the call to this thread.
TEST_F(LineMatch, AHelperFindsWhatRe2FindsHere) {
  const std::string long_line = random_line(std::size_t{300} << 10, 7);
  const std::string text = "start of the note\n" + long_line + " Q7 \xC3\x89t\xC3\xA9 ok\n" + "qx7 short\n" +
                           random_line(std::size_t{280} << 10, 11) + "\nlast q line 7";
  const std::vector<headless::SearchQuery> queries = {
      {"q.*7", true, false, true},
      {"q.*7", false, false, true},
      {"(a|aa)*b", true, false, true},
      {"^[a-z ]+-.*q$", false, false, true},
      {"\\bq\\w*\\s.*7$", false, false, true},
      {"(?-m:^)start.*note", true, false, true},
      {"7.*(?-m:$)", true, false, true},
      {"\xC3\xA9t\xC3\xA9.*k", false, false, true},
      {"x*", true, false, true},
      {"[a-z].{30}q.*7", true, false, true},
      {"q\\w+.*7", false, true, true},
      {"ok", false, true, false},
  };
  LineMatchHelper& helper = LineMatchHelper::shared();
  for (const auto& q : queries) {
    for (const auto matcher : {SearchPattern::Matcher::fastest, SearchPattern::Matcher::regex_only}) {
      SCOPED_TRACE(q.text + (q.case_sensitive ? " case-sensitive" : "") + (q.whole_word ? " whole word" : ""));
      const SearchPattern pattern = compiled(q, matcher);
      helper.stop();
      const std::string here = hits_of(pattern, text);
      helper.start(LEDRIX_HEADLESS_BINARY, 0);
      const std::uint64_t before = helper.answered();
      EXPECT_EQ(hits_of(pattern, text), here);
      if (q.regex) {
        EXPECT_GT(helper.answered(), before);
      }
      if (matcher == SearchPattern::Matcher::fastest) {
        helper.start("/nonexistent/ledrix-headless", 0);
        EXPECT_EQ(hits_of(pattern, text), here);
      }
    }
  }
}

double cpu_seconds(int who) {
  rusage usage{};
  (void)::getrusage(who, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// One line of 16 MB on which the automaton gives up: RE2 alone would take
// tens of seconds. A stop or the search's deadline ends the helper within
// moments, the scan stands inside the line, and no helper is left.
TEST_F(LineMatch, AStopOrTheDeadlineEndsTheHelper) {
  const std::string text = "first\n" + random_line(std::size_t{16} << 20, 3) + "\n";
  const SearchPattern pattern = compiled({"[a-z].{60}q.*7", true, false, true}, SearchPattern::Matcher::regex_only);
  LineMatchHelper::shared().start(LEDRIX_HEADLESS_BINARY);
  for (const bool by_stop : {true, false}) {
    SCOPED_TRACE(by_stop ? "stopped" : "out of time");
    std::stop_source stop;
    const auto deadline =
        by_stop ? std::chrono::steady_clock::time_point::max() : std::chrono::steady_clock::now() + 300ms;
    const headless::SearchBudget budget(deadline, stop.get_token());
    std::jthread stopper;
    if (by_stop) {
      stopper = std::jthread([&stop] {
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
      });
    }
    const double cpu_before = cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN);
    std::string out;
    headless::JsonHits sink(out);
    SearchPattern::Progress at;
    EXPECT_EQ(pattern.scan(text, at, sink, budget), SearchPattern::ScanEnd::spent);
    EXPECT_LT(cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN) - cpu_before, 5.0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(at.line, 2U);
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // no child left
  }
}

// The helper answers only a call that a server made: it refuses what is not
// one, with one line, and a server that is gone gets no answer.
TEST_F(LineMatch, TheHelperRefusesWhatIsNoCall) {
  TempDir tmp;
  const std::string parent = std::to_string(::getpid());
  const std::vector<std::string> helper_args = {std::string(headless::LINE_MATCH_ARGUMENT), parent};
  struct Case {
    std::string input;
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"", helper_args, "ledrix-headless: the standard input holds no call\n"},
      {std::string(200, 'x'), helper_args, "ledrix-headless: the call is malformed\n"},
      {std::string(200, 'x'), {std::string(headless::LINE_MATCH_ARGUMENT), "1"}, ""},
  };
  for (const Case& c : cases) {
    const std::filesystem::path input = tmp.path() / "call";
    write_file(input, c.input);
    Fd in(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
    RunOptions options;
    options.args = c.args;
    options.stdin_fd = in.get();
    const RunResult r = run_program(LEDRIX_HEADLESS_BINARY, options);
    EXPECT_EQ(r.exit_code, 1) << c.input.size();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace ledrix::test
