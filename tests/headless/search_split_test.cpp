// Tests of how a search shares its work: large notes searched in parts on
// several threads give the answer a whole-note scan gives, pages of the
// answer put together are the answer, and a first page stops the scan early.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "files.hpp"
#include "headless/search.hpp"
#include "headless/vault.hpp"
#include "helpers.hpp"
#include "ledrix_lib/json_text.hpp"
#include "temp_dir.hpp"

namespace {

// The thread sanitizer's builds search with several threads only, and with
// two queries: they are there for the races, and run about a hundred times
// slower.
constexpr bool RACES_ONLY = ledrix::test::UNDER_THREAD_SANITIZER;

namespace json = boost::json;
using namespace ledrix::headless;
using ledrix::test::compiled;
using ledrix::test::lines;
using ledrix::test::Note;
using ledrix::test::numbered;
using ledrix::test::TempDir;
using ledrix::test::vault_at;
using ledrix::test::write_notes;

// The vaults of the table: many small notes, large ones among small ones,
// one line longer than many parts, CR LF breaks, non-ASCII text with the
// Kelvin sign.
std::vector<std::pair<std::string, std::vector<Note>>> vault_table() {
  std::vector<std::pair<std::string, std::vector<Note>>> table;
  std::vector<Note> small;
  for (int i = 0; i < 300; ++i) {
    small.push_back({numbered("n", i), i % 7 == 0 ? "a needle\nhay\nneedle needle\n" : "hay\n"});
  }
  table.emplace_back("small notes", std::move(small));
  table.emplace_back(
      "large among small",
      std::vector<Note>{
          {"a.md", "needle first\n"},
          {"b.md", lines(90000,
                         [](std::size_t i) {
                           return "line " + std::to_string(i) + (i % 997 == 0 ? " needle\n" : " hay hay hay\n");
                         })},
          {"c.md", "no\n"},
          {"d.md",
           lines(150000,
                 [](std::size_t i) { return std::string(i % 3 == 0 ? "Needle and more\n" : "...............\n"); })},
          {"e.md", "last needle"}});
  table.emplace_back("one long line",
                     std::vector<Note>{{"long.md", "start " + std::string(6 << 20, 'x') + " needle end\nneedle\n"},
                                       {"z.md", "needle"}});
  table.emplace_back("CR LF", std::vector<Note>{{"crlf.md", lines(200000, [](std::size_t i) {
                                                   return std::string(i % 101 == 0 ? "the needle" : "plain text") +
                                                          "\r\n";
                                                 })}});
  table.emplace_back(
      "non-ASCII", std::vector<Note>{{"u.md", lines(150000, [](std::size_t i) {
                                        // 100000 is no multiple of 499, so without this branch the
                                        // line would have no hit. Its only "kelvin" starts with
                                        // the Kelvin sign, which a search for an ASCII "k" that
                                        // ignores case must match too.
                                        if (i == 100000)
                                          return std::string(
                                              "\xE2\x84\xAA"
                                              "elvin needle\n");
                                        return std::string(i % 499 == 0 ? "grüße kelvin needle — é\n" : "grüße — é\n");
                                      })}});
  return table;
}

std::vector<SearchQuery> query_table() {
  if (RACES_ONLY) return {{"needle"}, {"^line [0-9]*7 ", false, false, true}};
  // After the text, the fields are case_sensitive, whole_word and regex, in that order. "x*" also
  // matches the empty string, and in the long line it can take in millions of x's as one match, so
  // a match may be far longer than the query.
  return {{"needle"},
          {"kelvin"},
          {"Needle", true},
          {"needle", false, true},
          {"^line [0-9]*7 ", false, false, true},
          {"x*", false, false, true}};
}

// The thread counts a search of the table runs with.
std::vector<unsigned> thread_counts(std::vector<unsigned> counts) {
  // Under the thread sanitizer {1, 3, 6} becomes {3, 6}, since one thread has nobody to race with.
  // A list must therefore hold a count other than 1, or the loop over it runs no search at all.
  if (RACES_ONLY) counts.erase(std::remove(counts.begin(), counts.end(), 1U), counts.end());
  return counts;
}

// The answer of a scan of each whole note on its own, as the search printed
// it before notes were split: the reference.
std::string whole_note_answer(const Vault& vault, const std::vector<Note>& notes, const SearchPattern& pattern) {
  // The pointers refer to the caller's notes, which spares copies of texts of several MiB. Sorting
  // by name gives the reference the order the answer is expected in, whatever order the table
  // lists the notes in.
  std::vector<const Note*> sorted;
  for (const Note& note : notes) sorted.push_back(&note);
  std::sort(sorted.begin(), sorted.end(), [](const Note* a, const Note* b) { return a->name < b->name; });
  std::string out = "[";
  for (const Note* note : sorted) {
    std::string hits;
    // A note without a hit leaves no object at all, not one with an empty "hits" array.
    if (pattern.append_hits(note->text, hits) == 0) continue;
    // The opening bracket makes the size 1 until a note is written, so a comma goes before every
    // written note but the first, even when the notes ahead of it had no hit.
    if (out.size() > 1) out += ',';
    out += "{\"vaultId\":";
    ledrix::json_text::append_string(out, vault.id);
    out += ",\"relativePath\":";
    ledrix::json_text::append_string(out, note->name);
    out += ",\"hits\":[" + hits + "]}";
  }
  return out + "]";
}

struct Written {
  // Members are built in the order they are declared: dir must stay above vault, because vault's
  // initialiser writes into dir's path. Vault is also destroyed first, while the directory still
  // exists.
  TempDir dir;
  Vault vault;
  // The comma operator writes the notes before vault_at looks at the directory; its left-hand
  // result is dropped.
  explicit Written(const std::vector<Note>& notes) : vault((write_notes(dir.path(), notes), vault_at(dir.path()))) {}
};

ledrix::Result<SearchAnswer> page_of(const Vault& vault, const SearchPattern& pattern, unsigned threads,
                                     SearchPage page, SearchCounts* counts = nullptr) {
  // A page is {offset, limit, context}. The limits hold only a pointer to the counts, so the
  // caller's object must live until the call returns; null, the default, asks for none.
  SearchLimits limits;
  limits.threads = threads;
  limits.counts = counts;
  limits.timeout = std::chrono::minutes(2);
  return search_page({&vault}, pattern, {}, limits, page);
}

TEST(SearchSplit, PartsOfLargeNotesGiveTheWholeNoteAnswer) {
  for (const auto& [label, notes] : vault_table()) {
    const Written written(notes);
    for (const SearchQuery& q : query_table()) {
      const SearchPattern pattern = compiled(q);
      // The reference comes from the texts in memory and is made once per query, so every thread
      // count is held to the same string.
      const std::string expected = whole_note_answer(written.vault, notes, pattern);
      for (unsigned threads : thread_counts({1U, 3U, 6U})) {
        SearchLimits limits;
        limits.threads = threads;
        limits.timeout = std::chrono::minutes(2);  // for the sanitizers' builds on a busy machine
        auto found = search_json({&written.vault}, pattern, {}, limits);
        ASSERT_FALSE(found.failed()) << label << ": " << found.error().message;
        // Comparing inside EXPECT_TRUE keeps both answers, which can be very long, out of a
        // failure's message. The value is moved from here and must not be read again.
        EXPECT_TRUE(std::move(found.value()).text() == expected)
            << label << ", " << q.text << ", " << threads << " threads";
      }
    }
  }
}

// Each hit of an answer with its note, in answer order.
std::vector<std::string> flat_hits(const std::string& notes) {
  std::vector<std::string> flat;
  const json::value parsed = json::parse(notes);
  std::string last;
  for (const json::value& note : parsed.as_array()) {
    // Each hit carries its vault and path, so hits of a note that is cut by a page's end compare
    // equal to those of the uncut answer once the pages are joined. The serialized strings keep
    // their quotes, so this is never empty and the first note can't equal the initial "last".
    const std::string where = json::serialize(note.at("vaultId")) + json::serialize(note.at("relativePath"));
    EXPECT_NE(where, last) << "a note twice in a row in one page";
    last = where;
    EXPECT_FALSE(note.at("hits").as_array().empty());
    for (const json::value& hit : note.at("hits").as_array()) flat.push_back(where + json::serialize(hit));
  }
  return flat;
}

TEST(SearchSplit, PagesTogetherAreTheAnswer) {
  const SearchQuery queries[] = {{"needle"}, {"needle( end)?$", false, false, true}};
  for (const auto& [label, notes] : vault_table()) {
    const Written written(notes);
    for (const SearchQuery& q : queries) {
      const SearchPattern pattern = compiled(q);
      const std::vector<std::string> all = flat_hits(whole_note_answer(written.vault, notes, pattern));
      for (unsigned threads : thread_counts({1U, 4U})) {
        // Pages of about a fifth and a half of the answer.
        for (const std::uint64_t limit : {std::max<std::uint64_t>(7, all.size() / 5), all.size() / 2 + 1}) {
          // With 100 hits the limits are 20 and 51. Pages of 20 start at 0, 20, 40, 60 and 80, and
          // the fifth is full and yet must say that no more follow. With the 3 hits for "needle"
          // in the long-line vault the limits are 7 and 2: one short page, or a page of 2 and one
          // of 1.
          std::vector<std::string> joined;
          std::uint64_t offset = 0;
          for (bool more = true; more; offset += limit) {
            auto page = page_of(written.vault, pattern, threads, {offset, limit, 0});
            ASSERT_FALSE(page.failed()) << label;
            const std::vector<std::string> hits = flat_hits(std::move(page.value().notes).text());
            // The size check needs joined as it was before this page, so the page's hits are
            // appended only after it.
            more = page.value().more;
            // A page is full unless it is the last; the last knows it is.
            EXPECT_EQ(hits.size(), more ? limit : all.size() - joined.size()) << label << " at " << offset;
            joined.insert(joined.end(), hits.begin(), hits.end());
            ASSERT_LE(joined.size(), all.size()) << label;
          }
          EXPECT_TRUE(joined == all) << label << ", " << q.text << ", " << threads << " threads, pages of " << limit;
        }
        // A page that ends at the last hit, and one after it.
        const std::uint64_t total = all.size();
        // The first offset gives a page that is exactly full and still the last, the second an
        // empty one. The minimum keeps the unsigned subtraction from wrapping when there are fewer
        // than 3 hits.
        for (const std::uint64_t offset : {total - std::min<std::uint64_t>(total, 3), total}) {
          auto page = page_of(written.vault, pattern, threads, {offset, 3, 0});
          ASSERT_FALSE(page.failed());
          EXPECT_FALSE(page.value().more) << label << " at " << offset;
          EXPECT_EQ(flat_hits(std::move(page.value().notes).text()).size(), total - offset) << label;
        }
      }
    }
  }
}

// The lines of an LF text, as a line of headless/lines.hpp is.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  // Text after the last break is a line, but a break at the very end opens none: "x\nneedle\n"
  // gives two lines, and "needle\n\nsecond\n" gives three with an empty one in the middle.
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

TEST(SearchSplit, ContextLinesAroundHitsOfPartsAndPages) {
  std::string big =
      lines(50000, [](std::size_t i) { return "row " + std::to_string(i) + (i % 1500 < 2 ? " needle\n" : "\n"); });
  big += "needle at the end";
  const std::vector<Note> notes = {{"big.md", big}, {"small.md", "needle\n\nsecond\n"}, {"tiny.md", "x\nneedle\n"}};
  const Written written(notes);
  const SearchPattern pattern = compiled({"needle"});
  for (unsigned threads : {1U, 4U}) {
    for (std::size_t context : {std::size_t{1}, std::size_t{3}}) {
      // Skipping 5 hits starts the page at row 3001, whose line before, row 3000, is a hit of the
      // skipped part. The 40th hit is row 33000, and the line after it is a hit beyond the page.
      // Context must show such neighbours like any other line.
      auto page = page_of(written.vault, pattern, threads, {5, 40, context});
      ASSERT_FALSE(page.failed());
      const json::value parsed = json::parse(std::move(page.value().notes).text());
      std::size_t seen = 0;
      for (const json::value& note : parsed.as_array()) {
        const std::string name(note.at("relativePath").as_string());
        const auto& text =
            std::find_if(notes.begin(), notes.end(), [&](const Note& n) { return n.name == name; })->text;
        const std::vector<std::string> all = split(text);
        for (const json::value& hit : note.at("hits").as_array()) {
          ++seen;
          // Lines count from 1 in the reply and from 0 in the vector. A line of 0 would wrap to a
          // huge index, which the next check stops before it is used.
          const auto line = hit.at("line").to_number<std::size_t>() - 1;
          ASSERT_LT(line, all.size());
          EXPECT_EQ(std::string(hit.at("content").as_string()), all[line]);
          json::array before;
          // Near the top there are fewer lines than asked for: index 1 with a context of 3 starts
          // at 0 and gives one line, where a plain subtraction would wrap.
          for (std::size_t i = line - std::min(line, context); i < line; ++i) before.emplace_back(all[i]);
          json::array after;
          for (std::size_t i = line + 1; i < std::min(all.size(), line + 1 + context); ++i) after.emplace_back(all[i]);
          EXPECT_EQ(hit.at("before").as_array(), before) << name << ":" << line + 1;
          EXPECT_EQ(hit.at("after").as_array(), after) << name << ":" << line + 1;
        }
      }
      EXPECT_EQ(seen, 40U);
    }
  }
}

TEST(SearchSplit, AFirstPageOfACommonWordScansLittle) {
  const std::string common = lines(20000, [](std::size_t i) { return "the word " + std::to_string(i) + "\n"; });
  std::vector<Note> many;
  for (int i = 0; i < 400; ++i) many.push_back({numbered("n", i), common.substr(0, 40000)});
  std::string huge;
  for (int i = 0; i < 12; ++i) huge += common;
  const std::vector<Note> large = {{"a.md", huge}, {"b.md", common}};
  // The cast gives both list elements one type; many isn't const and large is, so the braced list
  // would not compile without it.
  for (const std::vector<Note>* notes : {static_cast<const std::vector<Note>*>(&many), &large}) {
    const Written written(*notes);
    std::uint64_t total = 0;
    for (const Note& note : *notes) total += note.text.size();
    const SearchPattern pattern = compiled({"word"});
    for (unsigned threads : {1U, 4U}) {
      SearchCounts counts;
      auto page = page_of(written.vault, pattern, threads, {0, 100, 0}, &counts);
      ASSERT_FALSE(page.failed());
      EXPECT_TRUE(page.value().more);
      EXPECT_EQ(flat_hits(std::move(page.value().notes).text()).size(), 100U);
      // The first 100 hits lie in the first 1190 bytes of the first note. A tenth of the total
      // leaves room for what the threads scan ahead: for the 400 small notes that is 1.6 million
      // bytes, or 40 notes.
      EXPECT_LT(counts.bytes.load(), total / 10) << notes->size() << " notes, " << threads << " threads";
      // Without a page, everything is scanned.
      SearchCounts whole;
      ASSERT_FALSE(page_of(written.vault, pattern, threads, {}, &whole).failed());
      // Equality, not a lower bound: a byte counted twice where two parts meet would fail here
      // just as a skipped one would.
      EXPECT_EQ(whole.bytes.load(), total);
    }
  }
}

}  // namespace
