// The search's matchers: every query finds with the literal scan exactly the
// hits that RE2 alone finds on the same text.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "files.hpp"
#include "headless/literal_scan.hpp"
#include "headless/search.hpp"
#include "helpers.hpp"
#include "ledrix_lib/json_text.hpp"
#include "temp_dir.hpp"

namespace ledrix::headless {
namespace {

using ledrix::test::compiled;

std::string hits_of(const SearchPattern& pattern, const std::string& text) {
  std::string out;
  pattern.append_hits(text, out);
  return out;
}

// Texts with the traps of each matcher: cases, the Kelvin sign and long s,
// non-ASCII letters and marks beside words, invalid UTF-8, line breaks of
// every kind, occurrences that overlap or touch the text's ends, and lines
// longer than one vector.
const std::vector<std::string>& texts() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> t = {
        "",
        "lantern",
        "a lantern\nLANTERN lit\nLanterns\r\nthe_lantern x\rlantern_\n",
        "\xE2\x84\xAA"
        "elvin and kelvin, KELVIN\n\xC5\xBF"
        "un sun SUN\n",
        "caf\xC3\xA9 CAF\xC3\x89 caf\xC3\xA9s \xC3\xA9"
        "caf\xC3\xA9\n\xC3\xBC"
        "ber \xC3\x9C"
        "BER",
        "word\xCC\x81 word word\xE2\x80\x94word 1word word1 \xD9\xA3word\n",
        "\xFFword\xFE word \xC3word\x80\n",
        "aaaa aaa aa a\naaaaaaaa\n",
        "quokka zzzz QUOKKA Quokka\n\nqu\nokka\n",
        "Kelvin and kelvin, KELVIN\nsun SUN Sun sunk kiosk KIOSK\n",
        "x.y x+y (a|b) [ab] a\\b\n",
        "\xC4\xB0stanbul istanbul ISTANBUL\r\r\ncafe\r",
    };
    std::string long_line(100, '-');
    long_line += "lantern";
    long_line += std::string(37, 'x');
    long_line += " LanTern-";
    t.push_back(long_line + "\n" + long_line + "lantern");
    std::string many;
    for (int i = 0; i < 300; ++i) many += (i % 7 == 0 ? "the lantern burns\n" : "nothing here at all\n");
    t.push_back(many);
    return t;
  }();
  return all;
}

TEST(SearchMatcher, LiteralScanAgreesWithRe2OnEveryQuery) {
  if (ledrix::test::UNDER_THREAD_SANITIZER) GTEST_SKIP() << "one thread's work: left to the other builds";
  const std::vector<std::string> words = {"lantern",
                                          "Lantern",
                                          "kelvin",
                                          "Kelvin",
                                          "sun",
                                          "caf\xC3\xA9",
                                          "\xC3\xBC"
                                          "ber",
                                          "word",
                                          "aa",
                                          "aaa",
                                          "quokka",
                                          "kiosk",
                                          "sunk",
                                          "zzzz",
                                          "x.y",
                                          "(a|b)",
                                          "a\\b",
                                          "rn\nLA",
                                          "w"};
  const std::vector<std::string> patterns = {"lan(?i)tern",
                                             "(?i:LANTERN)s?",
                                             "quo[k]ka|zzzz",
                                             "qu[o]kka|zzzz",
                                             "^lantern$",
                                             "lantern[s0-9]",
                                             "a{2}aa|word",
                                             "caf\xC3\xA9|\\p{L}ber",
                                             "(?i)kelvin|sun",
                                             "\\bword\\b|x\\.y",
                                             "[a-l]antern|zz[z]z",
                                             "[Ll][Aa]ntern",
                                             "(?i)[k]elvin|\\x{17F}un",
                                             "\\x{212A}elvin",
                                             "\\x{130}stanbul|caf[e\xC3\xA9]",
                                             "(lantern|word)s?\\b",
                                             "^the|burns$",
                                             "\\QLan\\E[t]ern",
                                             "a*",
                                             "^",
                                             "$",
                                             "x?|zzzz",
                                             "(?i)\xC3\xBC"
                                             "ber"};
  std::vector<std::pair<std::string, bool>> all;
  for (const std::string& word : words) all.emplace_back(word, false);
  for (const std::string& pattern : patterns) all.emplace_back(pattern, true);
  for (const auto& [word, regex] : all) {
    for (int flags = 0; flags < 4; ++flags) {
      SearchQuery query{word, (flags & 1) != 0, (flags & 2) != 0, regex};
      const SearchPattern fast = compiled(query, SearchPattern::Matcher::fastest).clone();
      const SearchPattern plain = compiled(query, SearchPattern::Matcher::regex_only);
      for (const std::string& text : texts()) {
        EXPECT_EQ(hits_of(fast, text), hits_of(plain, text))
            << "query '" << word << "' case " << query.case_sensitive << " word " << query.whole_word << " text '"
            << text.substr(0, 60) << "'";
      }
    }
  }
}

TEST(SearchMatcher, ScansForTheLiteralsThatEveryMatchHolds) {
  struct Case {
    const char* text;
    bool case_sensitive, regex;
    std::vector<std::string> needles;  // none: RE2 alone
    bool fold;
  };
  const std::vector<Case> cases = {
      {"Lantern", true, false, {"Lantern"}, false},
      {"Lantern", false, false, {"lantern"}, true},
      // "k" and "s" fold to non-ASCII letters; a non-ASCII letter stands
      // for its cases.
      {"quokka", false, false, {"quo"}, true},
      {"caf\xC3\xA9 au lait", false, false, {"caf\xC3\x89 au lait", "caf\xC3\xA9 au lait"}, true},
      {"sks", false, false, {}, false},
      {"quokka", true, false, {"quokka"}, false},
      {"x", true, false, {}, false},
      // Regular expressions: RE2's prefilter strings, cut where folding
      // breaks them, scanned for folded.
      {"qu[o]kka|zzzz", true, true, {"quo", "zzzz"}, true},
      {"quo[k]ka|zzzz|(?i)Lan", true, true, {"lan", "quo", "zzzz"}, true},
      {"^lantern$", true, true, {"lantern"}, true},
      {"ab+cde{2}fgh", true, true, {"cdeefgh"}, true},
      {"\\x41BCD\\p{Greek}xyz\\d{3}", true, true, {"abcd"}, true},
      {"[[:alpha:]abc]def", true, true, {"def"}, true},
      {"[a-c]xyz", true, true, {"axyz", "bxyz", "cxyz"}, true},
      // A string that holds another kept one is not scanned for.
      {"abcd|zabcdz|qqq", true, true, {"abcd", "qqq"}, true},
      // Each branch needs a literal of three bytes.
      {"abc|de", true, true, {}, false},
      {"abc|", true, true, {}, false},
      {"(abc)", true, true, {"abc"}, true},
      {"\\Qabc|\\E", true, true, {"abc|"}, true},
      {"lantern|a*", true, true, {}, false},
      {"aaa|bbb|ccc|ddd|eee", true, true, {"aaa", "bbb", "ccc", "ddd", "eee"}, true},
      {"a|b|c|d|e|f|g", true, true, {}, false},
      {"aaa|bbb|ccc|ddd|eee|fff|ggg", true, true, {}, false},
  };
  for (const Case& c : cases) {
    const SearchQuery query{c.text, c.case_sensitive, false, c.regex};
    auto compiled = SearchPattern::compile(query);
    ASSERT_TRUE(std::holds_alternative<SearchPattern>(compiled)) << c.text;
    std::vector<std::string> needles;
    for (const LiteralScan& scan : std::get<SearchPattern>(compiled).scans()) {
      needles.push_back(scan.needle());
      EXPECT_EQ(scan.fold(), c.fold) << c.text;
    }
    std::sort(needles.begin(), needles.end());
    EXPECT_EQ(needles, c.needles) << c.text;
  }
}

// In text without the Kelvin sign and the long s, "k" and "s" match only
// themselves in either case, so the literals run on through them; a text
// that holds either character is scanned for the shorter ones.
TEST(SearchMatcher, LiteralsRunThroughKAndSInTextWithoutTheirFoldings) {
  struct Case {
    const char* text;
    bool case_sensitive, regex;
    std::vector<std::string> needles;
  };
  const std::vector<Case> cases = {
      {"quokka", false, false, {"quokka"}},
      {"sks", false, false, {"sks"}},
      {"caf\xC3\xA9 au lait", false, false, {"caf\xC3\x89 au lait", "caf\xC3\xA9 au lait"}},
      {"Kiosk", true, false, {"Kiosk"}},
      {"qu[o]kka|zzzz", true, true, {"quokka", "zzzz"}},
      {"(?i)kelvin|sun", true, true, {"kelvin", "sun"}},
  };
  for (const Case& c : cases) {
    const SearchQuery query{c.text, c.case_sensitive, false, c.regex};
    auto compiled = SearchPattern::compile(query);
    ASSERT_TRUE(std::holds_alternative<SearchPattern>(compiled)) << c.text;
    const SearchPattern& pattern = std::get<SearchPattern>(compiled);
    std::vector<std::string> needles;
    for (const LiteralScan& scan : pattern.ascii_folding_scans()) needles.push_back(scan.needle());
    std::sort(needles.begin(), needles.end());
    EXPECT_EQ(needles, c.needles) << c.text;
  }
  // Whichever set a text calls for, the hits are RE2's.
  const SearchPattern quokka = compiled({"quokka", false, false, false}, SearchPattern::Matcher::fastest);
  const SearchPattern plain = compiled({"quokka", false, false, false}, SearchPattern::Matcher::regex_only);
  for (const std::string text : {"QUOKKA\n",
                                 "quo\xE2\x84\xAA\xE2\x84\xAA"
                                 "a\n",
                                 "\xC5\xBF quokka\n"}) {
    EXPECT_EQ(hits_of(quokka, text), hits_of(plain, text)) << text;
    EXPECT_NE(hits_of(quokka, text), "") << text;
  }
  EXPECT_FALSE(folds_onto_ascii("quokka sun"));
  EXPECT_TRUE(folds_onto_ascii("\xE2\x84\xAA"));
  EXPECT_TRUE(folds_onto_ascii("the \xC5\xBFun"));
}

// Hits are handed to a sink in text order; the JSON printer is one sink.
// Scans that pause at every window of a large text (their turn always over)
// and go on from where they stood find exactly what one scan finds, and a
// sink that is full ends the scan at once.
class Collect final : public HitSink {
 public:
  explicit Collect(std::size_t room = SIZE_MAX) : room_(room) {}
  bool take(const Hit& hit) override {
    EXPECT_EQ(hit.text.substr(hit.line_start, hit.content.size()), hit.content);
    EXPECT_LE(hit.end, hit.content.size());
    lines.push_back(hit.line);
    json.take(hit);
    return lines.size() < room_;
  }
  std::vector<std::size_t> lines;
  std::string out;
  JsonHits json{out};

 private:
  std::size_t room_;
};

TEST(SearchMatcher, ScansThatPauseAndGoOnFindWhatOneScanFinds) {
  // About 2 MiB: hits near the ends of many windows, long lines, an empty
  // last line.
  std::string text;
  for (int i = 0; text.size() < (std::size_t{2} << 20); ++i) {
    text += i % 97 == 0 ? "the lantern_ LANTERN lit\n" : (i % 31 == 0 ? "\n" : std::string(700 + i % 50, 'x') + "\n");
  }
  text += "lantern";
  const std::vector<SearchQuery> queries = {{"lantern"},
                                            {"LANTERN", true},
                                            {"lantern", false, true},
                                            {"lan[t]ern\\s+lit", false, false, true},
                                            {"^$", false, false, true},
                                            {"x{3}$", false, false, true}};
  for (const SearchQuery& q : queries) {
    for (auto matcher : {SearchPattern::Matcher::fastest, SearchPattern::Matcher::regex_only}) {
      const SearchPattern pattern = compiled(q, matcher);
      const std::string whole = hits_of(pattern, text);
      Collect paused;
      SearchPattern::Progress at;
      std::size_t turns = 0;
      using End = SearchPattern::ScanEnd;
      End end = End::paused;
      while (end == End::paused && turns < 100) {
        end = pattern.scan(text, at, paused, {}, std::chrono::steady_clock::time_point::min());
        ++turns;
      }
      EXPECT_EQ(end, End::done) << q.text;
      EXPECT_GT(turns, 4U) << q.text;
      EXPECT_TRUE(paused.out == whole) << q.text;
      ASSERT_FALSE(paused.lines.empty()) << q.text;

      Collect full(3);
      SearchPattern::Progress from_start;
      EXPECT_EQ(pattern.scan(text, from_start, full), End::full) << q.text;
      ASSERT_EQ(full.lines.size(), std::min<std::size_t>(3, paused.lines.size())) << q.text;
      EXPECT_TRUE(std::equal(full.lines.begin(), full.lines.end(), paused.lines.begin())) << q.text;
    }
  }
}

// The reply is put together from batches of notes that several threads
// finish in any order, in blocks of a few MiB: it must be the notes' parts
// joined in note order, whatever the order in which the batches came in.
TEST(SearchReply, JoinsTheNotesInOrderWhenBatchesFinishOutOfOrder) {
  test::TempDir tmp;
  std::string line = "the lantern \"lit\" caf\xC3\xA9 ";
  line.append(700, '-');
  line += '\n';
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) {
    std::string text;
    // Every seventh note has no hit; the others vary in size, so the reply
    // (about 5 MiB) crosses block boundaries at unremarkable offsets.
    if (i % 7 != 0) {
      for (int k = 0; k < 30 + i % 13; ++k) text += k % 3 == 0 ? "nothing\n" : line;
    }
    names.push_back(std::to_string(1000 + i));
    names.back() += ".md";
    text += "no hit here";
    test::write_file(tmp.path() / names.back(), text);
  }
  const Vault vault = test::vault_at(tmp.path());
  const SearchPattern pattern = compiled({"lantern"}, SearchPattern::Matcher::fastest);

  std::string expected = "[";
  for (const std::string& name : names) {
    std::string hits;
    if (pattern.append_hits(test::read_file(tmp.path() / name), hits) == 0) continue;
    if (expected.size() > 1) expected += ',';
    expected += "{\"vaultId\":";
    json_text::append_string(expected, vault.id);
    expected += ",\"relativePath\":";
    json_text::append_string(expected, name);
    expected += ",\"hits\":[";
    expected += hits;
    expected += "]}";
  }
  expected += ']';
  ASSERT_GT(expected.size(), std::size_t{4} << 20);

  // The first note of each of the first batches is slow to read, so later
  // batches finish first and wait for their turn.
  const BufferLookup slow_start = [&](const Vault&, const std::string& path) -> std::optional<std::string> {
    if (path == names[0] || path == names[16] || path == names[48]) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return std::nullopt;
  };
  for (unsigned threads : {1U, 3U}) {
    SearchLimits limits;
    limits.threads = threads;
    auto reply = search_json({&vault}, pattern, slow_start, limits);
    ASSERT_TRUE(std::holds_alternative<ArrayReply>(reply)) << threads;
    EXPECT_TRUE(std::get<ArrayReply>(std::move(reply)).text() == expected) << threads << " threads";
  }
  // Nothing found is an empty array.
  auto none = search_json({&vault}, compiled({"xyzzy"}, SearchPattern::Matcher::fastest), {}, {});
  ASSERT_TRUE(std::holds_alternative<ArrayReply>(none));
  EXPECT_EQ(std::get<ArrayReply>(std::move(none)).text(), "[]");
}

// A failure while a worker searches its share of the notes reaches the
// caller as the exception it was, whichever thread met it; none escapes a
// thread of its own (that would end the server).
TEST(SearchReply, AFailureInAnyWorkerReachesTheCaller) {
  test::TempDir tmp;
  for (int i = 0; i < 200; ++i) test::write_file(tmp.path() / (std::to_string(1000 + i) + ".md"), "lantern\n");
  const Vault vault = test::vault_at(tmp.path());
  const SearchPattern pattern = compiled({"lantern"}, SearchPattern::Matcher::fastest);
  const BufferLookup failing = [](const Vault&, const std::string&) -> std::optional<std::string> {
    throw std::runtime_error("the editor went away");
  };
  for (unsigned threads : {1U, 2U, 4U}) {
    SearchLimits limits;
    limits.threads = threads;
    EXPECT_THROW((void)search_json({&vault}, pattern, failing, limits), std::runtime_error) << threads;
  }
}

TEST(LiteralScan, FindsEachOccurrenceAtEveryOffsetAndLength) {
  // Every placement around the vector width, against std::string::find.
  for (const std::string needle : {"ab", "abc", "a-b_c", "abcdefghijklmnopqrstuvwxyz0123"}) {
    for (std::size_t size = 0; size < 80; ++size) {
      for (std::size_t at = 0; at + needle.size() <= size; at += 5) {
        std::string text(size, 'a');
        text.replace(at, needle.size(), needle);
        const LiteralScan exact(needle, false);
        for (std::size_t from : {std::size_t{0}, at, at + 1}) {
          EXPECT_EQ(exact.find(text, from), text.find(needle, from)) << needle << ' ' << size << ' ' << at;
        }
        std::string upper = text;
        for (char& ch : upper) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
        EXPECT_EQ(LiteralScan(needle, true).find(upper, 0), text.find(needle)) << needle << ' ' << size;
        EXPECT_EQ(exact.find(upper, 0), upper.find(needle));
      }
    }
  }
  // Folding touches letters only: "@" is not "`", nor "[" "{".
  EXPECT_EQ(LiteralScan("@[", true).find("`{ @[", 0), 3U);
}

}  // namespace
}  // namespace ledrix::headless
