// Tests of the search: hits per line with their spans, whole words, line
// breaks of every kind, large notes, several vaults and threads, unsaved
// buffers, and the search's time budget and cancellation.

#include "headless/search.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <chrono>
#include <stop_token>
#include <thread>

#include "files.hpp"
#include "headless/lines.hpp"
#include "headless/outline.hpp"
#include "headless/vault.hpp"
#include "helpers.hpp"
#include "temp_dir.hpp"

namespace {

namespace json = boost::json;
using namespace ledrix::headless;
using ledrix::Error;
using ledrix::ErrorCode;
using ledrix::test::hits;
using ledrix::test::Notes;
using ledrix::test::TempDir;
using ledrix::test::vault_at;
using ledrix::test::write_file;

using ledrix::test::compiled;

TEST(Search, HitsPerLineWithSpans) {
  const std::string text = "Alpha beta\r\nbetamax a+b\n\nthe BETA end";
  struct Case {
    Case(std::string pattern, std::string expected_hits, bool cs = false, bool ww = false, bool rx = false)
        : expected(std::move(expected_hits)) {
      q.text = std::move(pattern);
      q.case_sensitive = cs;
      q.whole_word = ww;
      q.regex = rx;
    }
    SearchQuery q;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"beta", R"({"line":1,"content":"Alpha beta","start":6,"end":10},)"
               R"({"line":2,"content":"betamax a+b","start":0,"end":4},)"
               R"({"line":4,"content":"the BETA end","start":4,"end":8})"},
      {"BETA", R"({"line":4,"content":"the BETA end","start":4,"end":8})", true},
      {"beta",
       R"({"line":1,"content":"Alpha beta","start":6,"end":10},)"
       R"({"line":4,"content":"the BETA end","start":4,"end":8})",
       false, true},
      {"a+b", R"({"line":2,"content":"betamax a+b","start":8,"end":11})"},
      {"^b\\w+", R"({"line":2,"content":"betamax a+b","start":0,"end":7})", false, false, true},
      {"end$", R"({"line":4,"content":"the BETA end","start":9,"end":12})", false, false, true},
      {"beta\\s+betamax", "", false, false, true},  // never across a line feed
      {"^$", R"({"line":3,"content":"","start":0,"end":0})", false, false, true},
      {"(", "error: invalid pattern: missing ): (", false, false, true},
      {"", "error: the search text is empty"},
  };
  for (const Case& c : cases) EXPECT_EQ(hits(c.q, text), c.expected) << c.q.text;
  // A pattern that backtracking engines take exponential time on.
  EXPECT_EQ(hits({"(a*)*b", false, false, true}, std::string(100000, 'a')), "");
}

TEST(Search, AcrossVaultsWithThreadsAndUnsavedBuffers) {
  TempDir tmp;
  for (int i = 0; i < 100; ++i) {
    std::string name = std::to_string(100 + i);
    name.insert(0, 1, 'n');
    name.append(".md");
    write_file(tmp.path() / "one" / name, i % 10 == 0 ? "x\nneedle\n" : "hay\n");
  }
  write_file(tmp.path() / "two/a.md", "needle");
  write_file(tmp.path() / "two/b.md", "hay");
  const Vault one = vault_at(tmp.path() / "one");
  const Vault two = vault_at(tmp.path() / "two");
  auto p = SearchPattern::compile({"needle"});
  ASSERT_FALSE(p.failed());
  BufferLookup buffers = [&](const Vault& v, const std::string& path) -> std::optional<std::string> {
    if (&v == &two && path == "b.md") return std::string("unsaved needle");
    return std::nullopt;
  };
  const std::string single =
      std::get<ArrayReply>(search_json({&one, &two}, std::get<SearchPattern>(p), buffers, {})).text();
  SearchLimits four;
  four.threads = 4;
  EXPECT_EQ(std::get<ArrayReply>(search_json({&one, &two}, std::get<SearchPattern>(p), buffers, four)).text(), single);
  const json::array results = json::parse(single).as_array();
  ASSERT_EQ(results.size(), 12U);
  EXPECT_EQ(results[0].at("relativePath"), "n100.md");
  EXPECT_EQ(results[0].at("vaultId"), one.id.c_str());
  EXPECT_EQ(results[0].at("hits").at(0).at("line"), 2);
  EXPECT_EQ(results[9].at("relativePath"), "n190.md");
  EXPECT_EQ(results[11].at("relativePath"), "b.md");
  EXPECT_EQ(results[11].at("hits").at(0).at("content"), "unsaved needle");
}

TEST_F(Notes, SearchStopsAtItsBudgetAndWhenStopped) {
  for (int i = 0; i < 40; ++i) write_file(root / (std::to_string(i) + ".md"), "needle\n");
  ApiConfig config;
  config.search_timeout = std::chrono::milliseconds(0);
  Api& timed = start(config);
  const ApiReply late = timed.handle("GET", "/v1/search?q=needle", "");
  EXPECT_EQ(late.status, 503U);
  EXPECT_EQ(json::parse(late.body).at("error"), "the search took longer than its limit of 0 ms");

  // Stopped from inside the search, after its first note.
  std::stop_source stop;
  auto pattern = SearchPattern::compile({"needle"});
  ASSERT_FALSE(pattern.failed());
  const Vault vault = vault_at(root);
  BufferLookup buffers = [&](const Vault&, const std::string&) -> std::optional<std::string> {
    stop.request_stop();
    return std::nullopt;
  };
  SearchLimits limits;
  limits.stop = stop.get_token();
  auto result = search_json({&vault}, std::get<SearchPattern>(pattern), buffers, limits);
  EXPECT_EQ(std::get<Error>(result), (Error{ErrorCode::unavailable, "the search was cancelled"}));

  // Inside a note, between the windows of lines it is searched in.
  std::string out;
  const SearchBudget spent(std::chrono::steady_clock::now(), {});
  EXPECT_EQ(std::get<SearchPattern>(pattern).append_hits("needle\n", out, spent), 0U);
}

SearchQuery regex(std::string text, bool whole_word = false) {
  SearchQuery q;
  q.text = std::move(text);
  q.regex = true;
  q.whole_word = whole_word;
  return q;
}

TEST(Lines, SearchAndOutlineAgreeOnLfCrLfAndCr) {
  const std::string lf = "# One\nfoo\n\nbar foo\n## Two\nend";
  const std::vector<SearchQuery> queries = {regex("$"),      regex("foo$"), regex("^$"), regex("^"),
                                            regex("o\\s*$"), regex("^#+"),  {"foo"},     regex("a\\W")};
  std::vector<std::string> expected;
  for (const SearchQuery& q : queries) expected.push_back(hits(q, lf));
  EXPECT_EQ(expected[1], R"({"line":2,"content":"foo","start":0,"end":3},)"
                         R"({"line":4,"content":"bar foo","start":4,"end":7})");
  const auto headings = std::get<std::vector<Heading>>(outline(lf));
  ASSERT_EQ(headings.size(), 2U);
  EXPECT_EQ(headings[1].line, 5);

  for (const char* brk : {"\r\n", "\r"}) {
    const std::string other = ledrix::test::replace_all(lf, "\n", brk);
    for (std::size_t i = 0; i < queries.size(); ++i) {
      EXPECT_EQ(hits(queries[i], other), expected[i]) << queries[i].text << " with " << (brk[1] ? "CR LF" : "CR");
    }
    EXPECT_EQ(std::get<std::vector<Heading>>(outline(other)), headings);
    EXPECT_EQ(std::get<std::vector<Heading>>(outline("---\rx: 1\r---\r" + other)).at(1).line, 8);
  }
  std::string mixed = "a\r\nb\rc\nd\r";
  normalize_line_breaks(mixed);
  EXPECT_EQ(mixed, "a\nb\nc\nd\n");
}

TEST(Search, WholeWordsAreUnicodeWords) {
  struct Case {
    const char* query;
    const char* text;
    bool hit;
  };
  for (const Case& c :
       {Case{"caf", "café", false}, Case{"café", "un café.", true}, Case{"cafe", "cafe\xcc\x81", false},
        Case{"na", "naïve", false}, Case{"x", "x1", false}, Case{"x", "x_", false}, Case{"x", "x\xd9\xa3", false},
        Case{"x", "Σx", false}, Case{"x", "(x)", true}, Case{"x", "x—y", true}, Case{"日本", "日本語", false},
        Case{"日本", "「日本」", true}, Case{"foo", "foo", true}, Case{"foo", "a foo b", true}}) {
    SearchQuery q;
    q.text = c.query;
    q.whole_word = true;
    EXPECT_EQ(!hits(q, c.text).empty(), c.hit) << c.query << " in " << c.text;
  }
  // The span is the word's, not its neighbours'.
  SearchQuery q;
  q.text = "beta";
  q.whole_word = true;
  EXPECT_EQ(hits(q, "alpha beta gamma"), R"({"line":1,"content":"alpha beta gamma","start":6,"end":10})");
  EXPECT_EQ(hits(regex("b|beta", true), "beta"), R"({"line":1,"content":"beta","start":0,"end":4})");
  // A pattern that is not valid on its own is refused, not made valid by the
  // wrapping around it.
  EXPECT_EQ(hits(regex("a)|(b", true), "a").rfind("error: invalid pattern", 0), 0U);
  EXPECT_EQ(hits(regex("a)|(b"), "a").rfind("error: invalid pattern", 0), 0U);
}

TEST(Search, WindowsOfALargeNoteKeepLinesAndAnchors) {
  // Lines around the edges of the windows that one search call covers.
  std::string text;
  std::size_t lines = 0;
  while (text.size() < (std::size_t{3} << 20)) {
    text += (lines % 1000 == 999) ? "end foo\n" : std::string(97, 'x') + "\n";
    ++lines;
  }
  const std::string found = hits(regex("foo$"), text);
  const json::array parsed = json::parse("[" + found + "]").as_array();
  ASSERT_EQ(parsed.size(), lines / 1000);
  for (std::size_t i = 0; i < parsed.size(); ++i) EXPECT_EQ(parsed[i].at("line"), (i + 1) * 1000);
}

// A long line of near misses of "e.{40}q" (an "e" and a "q" 40 bytes apart,
// so never 41), with the one match of the line placed to cross offset
// `across` (a multiple of every piece size up to it), or none.
std::string near_misses(std::size_t size, std::size_t across) {
  const std::string miss = "e" + std::string(39, 'x') + "q ";
  const std::string match = "E" + std::string(40, 'y') + "Q";
  std::string line;
  while (line.size() + miss.size() <= size) {
    if (across != 0 && line.size() + miss.size() > across - 20 && line.size() <= across - 20) {
      line.append(across - 20 - line.size(), ' ');
      line += match;
    }
    line += miss;
  }
  return line;
}

// The hits of a regular expression as RE2 finds them on each line on its
// own, in the whole text: the reference for every matcher.
std::string re2_hits(const std::string& pattern, bool case_sensitive, std::string text) {
  normalize_line_breaks(text);
  re2::RE2::Options options;
  options.set_case_sensitive(case_sensitive);
  options.set_never_nl(true);
  const re2::RE2 re("(?m)(?:" + pattern + ")", options);
  std::string out;
  JsonHits sink(out);
  const re2::StringPiece whole(text);
  std::size_t line = 1;
  for (std::size_t start = 0; start <= text.size(); ++line) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    re2::StringPiece match;
    if (!(start == text.size() && start > 0) && re.Match(whole, start, end, re2::RE2::UNANCHORED, &match, 1)) {
      Hit hit;
      hit.text = text;
      hit.line = line;
      hit.line_start = start;
      hit.content = std::string_view(text).substr(start, end - start);
      hit.start = static_cast<std::size_t>(match.data() - text.data()) - start;
      hit.end = hit.start + match.size();
      sink.take(hit);
    }
    start = end + 1;
  }
  return out;
}

// The hits of a scan that pauses after every step and goes on.
std::string paused_hits(const SearchPattern& pattern, std::string text) {
  normalize_line_breaks(text);
  std::string out;
  JsonHits sink(out);
  SearchPattern::Progress at;
  while (pattern.scan(text, at, sink, {}, std::chrono::steady_clock::time_point::min()) ==
         SearchPattern::ScanEnd::paused) {
  }
  return out;
}

// Every matcher gives RE2's hits: on prose with CR LF, on lines with the
// Kelvin sign and the long s, and on lines far longer than one RE2 call
// (their first match across a piece's end), whether the scan runs at once
// or pauses after every step and goes on.
TEST(Search, EveryMatcherFindsRe2sHitsOnLongLinesAndCrLf) {
  if (ledrix::test::UNDER_THREAD_SANITIZER) GTEST_SKIP() << "one thread's work: left to the other builds";
  std::string text =
      "Un \xC3\xA9t\xC3\xA9 \xC3\xA0 Z\xC3\xBCrich\r\nL'\xC3\x89T\xC3\x89 EST L\xC3\x80\r\n"
      "zurich Z\xC3\x9CRICH z\xC3\xBCrichsee\r\n\xE2\x84\xAA"
      "elvin \xC5\xBF"
      "un STRASSE stra\xC3\x9F"
      "e \xE1\xBA\x9E\r\nthe end, the quest\r\nso the 1234567890123456789q\r\n";
  for (int i = 0; i < 300; ++i) {
    text += i % 7 == 0 ? "a line with e and forty more bytes then q: " + std::string(i % 50, '.') + "q\r\n"
                       : "aab ab b the quiet lantern\r\n";
  }
  for (const std::size_t across :
       {std::size_t{0}, std::size_t{16} << 10, std::size_t{64} << 10, std::size_t{128} << 10, std::size_t{256} << 10}) {
    text += near_misses(std::size_t{300} << 10, across) + "\r\n";
  }
  text += "\xC3\xA9t\xC3\xA9";
  struct Case {
    const char* pattern;
    bool regex;
  };
  const std::vector<Case> cases = {
      {"e.{40}q", true},
      {"[a-z].{60}q", true},
      {"(a|aa)*b", true},
      {"^the.*q[a-z]*$", true},
      {"\\bthe\\b", true},
      {"^.{0,30}the\\b.{20}q", true},
      {"\\Aun.{10}", true},
      {"\\Aun", true},
      {"(?-m:^)U|t\xC3\xA9\\z", true},
      {"\xC3\xA9t\xC3\xA9", false},
      {"\xC3\x89T\xC3\x89", false},
      {"z\xC3\xBCrich", false},
      {"stra\xC3\x9F"
       "e",
       false},
      {"kelvin", false},
      {"sun", false},
      {"the", false},
      {"quest", false},
  };
  using Matcher = SearchPattern::Matcher;
  for (const Case& c : cases) {
    for (const bool case_sensitive : {false, true}) {
      const std::string regex = c.regex ? c.pattern : re2::RE2::QuoteMeta(c.pattern);
      const std::string expected = re2_hits(regex, case_sensitive, text);
      if (!case_sensitive) {
        EXPECT_NE(expected, "") << c.pattern;
      }
      for (const bool whole_word : {false, true}) {
        const SearchQuery q{c.pattern, case_sensitive, whole_word, c.regex};
        std::string reference;
        compiled(q, Matcher::regex_only).append_hits(text, reference);
        SCOPED_TRACE(std::string(c.pattern) + (case_sensitive ? " case-sensitive" : "") +
                     (whole_word ? " whole word" : ""));
        if (!whole_word) {
          EXPECT_TRUE(reference == expected);
        }
        for (const Matcher matcher : {Matcher::fastest, Matcher::regex_only}) {
          const SearchPattern pattern = compiled(q, matcher);
          std::string out;
          pattern.append_hits(text, out);
          EXPECT_TRUE(out == reference);
          EXPECT_TRUE(paused_hits(pattern, text) == reference);
        }
      }
    }
  }
}

// A search whose client has gone stops inside one long line: the scan looks
// at its budget between pieces of the line, and stands there when it ends.
TEST(Search, AStopEndsTheScanInsideOneLongLine) {
  const std::string first = "e" + std::string(40, '-') + "q e" + std::string(60, '-') + "q\n";
  const std::string text = first + near_misses(std::size_t{32} << 20, 0) + "\n";
  class StopAtFirstHit final : public HitSink {
   public:
    explicit StopAtFirstHit(std::stop_source& stop) : stop_(stop) {}
    bool take(const Hit&) override {
      std::thread([this] { stop_.request_stop(); }).join();
      return true;
    }

   private:
    std::stop_source& stop_;
  };
  for (const auto matcher : {SearchPattern::Matcher::fastest, SearchPattern::Matcher::regex_only}) {
    // Found by a literal scan and RE2, and by RE2 alone.
    for (const char* pattern : {"e.{40}q", "e.{60}Q|zzzz", "e.{40}q|[0-9]{30}"}) {
      const SearchPattern p = compiled({pattern, false, false, true}, matcher);
      std::stop_source stop;
      StopAtFirstHit sink(stop);
      const SearchBudget budget(std::chrono::steady_clock::time_point::max(), stop.get_token());
      SearchPattern::Progress at;
      EXPECT_EQ(p.scan(text, at, sink, budget), SearchPattern::ScanEnd::spent) << pattern;
      EXPECT_EQ(at.line, 2U) << pattern;
      EXPECT_EQ(at.line_start, first.size()) << pattern;
      EXPECT_LT(at.from, first.size() + (std::size_t{1} << 20)) << pattern;
    }
  }
}

// A non-ASCII character stands for its cases as RE2 folds them, so that a
// case-insensitive word is scanned for in each of its cases.
TEST(Search, CaseVariantsAreRe2s) {
  struct Case {
    const char* character;
    std::vector<std::string> variants;  // sorted
  };
  const std::vector<Case> cases = {
      {"\xC3\xA9", {"\xC3\x89", "\xC3\xA9"}},                          // é É
      {"\xE2\x84\xAA", {"k", "\xE2\x84\xAA"}},                         // the Kelvin sign
      {"\xC5\xBF", {"s", "\xC5\xBF"}},                                 // the long s
      {"\xCF\x82", {"\xCE\xA3", "\xCF\x82", "\xCF\x83"}},              // ς Σ σ
      {"\xC3\x9F", {"\xC3\x9F", "\xE1\xBA\x9E"}},                      // ß ẞ
      {"\xE6\x97\xA5", {"\xE6\x97\xA5"}},                              // 日
      {"\xF0\x90\x90\x80", {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"}},  // Deseret
  };
  for (const Case& c : cases) {
    std::vector<std::string> variants = case_variants(c.character);
    std::sort(variants.begin(), variants.end());
    EXPECT_EQ(variants, c.variants) << c.character;
  }
  // The scan folds ASCII letters itself; only "k" and "s" have a case
  // beyond ASCII (see folds_onto_ascii).
  for (char c = 'a'; c <= 'z'; ++c) {
    const std::vector<std::string> variants = case_variants(std::string(1, c));
    EXPECT_EQ(variants.size(), c == 'k' || c == 's' ? 2U : 1U) << c;
    EXPECT_EQ(variants.front(), std::string(1, c));
  }
  // At most six strings: "ÉTÉ" is four, with the "T" folded by the scan.
  EXPECT_EQ(compiled({"\xC3\x89T\xC3\x89"}).scans().size(), 4U);
}

}  // namespace
