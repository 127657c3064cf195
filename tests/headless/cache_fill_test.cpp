// Tests of the cache fill: a search that leaves the notes it read to the
// fill answers as a search from the cache and one from the disk do, and the
// fill leaves every note it was handed in the cache.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "files.hpp"
#include "headless/note_cache.hpp"
#include "headless/note_read.hpp"
#include "headless/search.hpp"
#include "headless/vault.hpp"
#include "helpers.hpp"
#include "temp_dir.hpp"

namespace {

using namespace ledrix::headless;
using ledrix::test::compiled;
using ledrix::test::lines;
using ledrix::test::Note;
using ledrix::test::numbered;
using ledrix::test::TempDir;
using ledrix::test::vault_at;
using ledrix::test::write_file;
using ledrix::test::write_notes;

// Vaults whose notes are left to the fill (small ones) and kept by the
// search itself (from CacheFill::MOST_BYTES on), with line breaks and text
// that the search treats apart.
std::vector<std::pair<std::string, std::vector<Note>>> vault_table() {
  std::vector<std::pair<std::string, std::vector<Note>>> table;
  std::vector<Note> small;
  for (std::size_t i = 0; i < 200; ++i) {
    // The word stands in the notes numbered 0, 7, ... 196, 29 of the 200, so most of the notes
    // left to the fill gave no hit.
    small.push_back({numbered("sub/n", i), i % 7 == 0 ? "a needle\nhay\nneedle needle\n" : "hay\n"});
  }
  // A note without text counts too: the fill has to keep it for the cache to reach 201 entries.
  small.push_back({"empty.md", ""});
  table.emplace_back("small notes", std::move(small));
  table.emplace_back("a note of several MiB among small ones",
                     std::vector<Note>{{"a.md", "needle first\n"},
                                       {"b.md", lines(300000,
                                                      [](std::size_t i) {
                                                        return "line " + std::to_string(i) +
                                                               (i % 997 == 0 ? " needle\n" : " hay hay hay\n");
                                                      })},
                                       {"c.md", "last needle"}});
  std::vector<Note> crlf;
  for (std::size_t i = 0; i < 50; ++i) {
    crlf.push_back({numbered("crlf", i), lines(40, [i](std::size_t k) {
                      // The matching line shifts with the note: note 0 has it at k = 0, 9, 18, 27
                      // and 36, note 5 at 4, 13, 22 and 31.
                      return std::string((k + i) % 9 == 0 ? "the needle" : "plain text") + "\r\n";
                    })});
  }
  // The only text here that "end$" could match, with a CR between the word and the LF. The test
  // asks for the same answer from disk and cache, whatever that answer is.
  crlf.push_back({"mixed.md", "needle\r\nhay\rneedle at the end\n\r\n"});
  table.emplace_back("CR LF", std::move(crlf));
  std::vector<Note> unicode;
  for (std::size_t i = 0; i < 50; ++i) {
    unicode.push_back({numbered("u", i), i % 5 == 0 ? "grüße kelvin needle — é\n" : "grüße — é\n"});
  }
  // The Kelvin sign (U+212A) folds to a plain k when case is ignored. The literal is split after
  // it because a hex escape would take the "e" of "elvin" as another digit.
  unicode.push_back({"kelvin.md",
                     "5 \xE2\x84\xAA"
                     "elvin needle\nthe \xC5\xBF"
                     "un\n"});
  // A lone E9 byte before a space is not valid UTF-8. As the last note of this vault, its text is
  // also written over the first one later in the test.
  unicode.push_back({"latin1.md", "caf\xE9 needle\n"});
  table.emplace_back("non-ASCII", std::move(unicode));
  return table;
}

std::vector<SearchQuery> query_table() {
  return {{"needle"}, {"kelvin"}, {"Needle", true}, {"needle", false, true}, {"end$", false, false, true}};
}

std::string answer(const Vault& vault, const SearchPattern& pattern) {
  SearchLimits limits;
  limits.threads = 3;
  limits.timeout = std::chrono::minutes(2);  // for the sanitizers' builds on a busy machine
  auto found = search_json({&vault}, pattern, {}, limits);
  // A failure becomes text that is no JSON reply, so a search that fails on one side only shows up
  // in the comparison, with its message.
  if (found.failed()) return "failed: " + found.error().message;
  return std::move(found.value()).text();
}

// Runs the fill of the process while it lives.
struct RunningFill {
  RunningFill() { CacheFill::shared().start(); }
  ~RunningFill() { CacheFill::shared().stop(); }
  // A copy's destructor would stop the shared fill while the first object still counts on it.
  RunningFill(const RunningFill&) = delete;
  RunningFill& operator=(const RunningFill&) = delete;
};

TEST(CacheFill, FirstSearchesAnswerAsLaterOnesAndTheFillKeepsEveryNote) {
  const RunningFill fill;
  // Without this check the test could pass with searches that keep the notes themselves.
  ASSERT_TRUE(CacheFill::shared().running());
  for (const auto& [label, notes] : vault_table()) {
    for (const SearchQuery& q : query_table()) {
      const SearchPattern pattern = compiled(q);
      // Each pair of vault and query gets its own folder and cache, so the first search finds
      // nothing kept.
      TempDir dir;
      write_notes(dir.path(), notes);
      Vault disk = vault_at(dir.path());
      const std::string expected = answer(disk, pattern);
      Vault cached = vault_at(dir.path());
      cached.cache = std::make_shared<NoteCache>(64 << 20, std::chrono::nanoseconds(0), std::chrono::nanoseconds(0));
      EXPECT_EQ(answer(cached, pattern), expected) << label << ", " << q.text << ": the first search";
      // The fill works beside the search; counting before it is done would race with it.
      CacheFill::shared().wait();
      EXPECT_EQ(cached.cache->size(), notes.size()) << label << ", " << q.text;
      EXPECT_EQ(answer(cached, pattern), expected) << label << ", " << q.text << ": from the cache";

      // Notes that come and change after the fill are left to it again.
      write_file(dir.path() / notes.front().name, notes.back().text + "needle\r\n");
      write_file(dir.path() / "new.md", "a new needle\n");
      const std::string changed = answer(disk, pattern);
      EXPECT_EQ(answer(cached, pattern), changed) << label << ", " << q.text << ": after changes";
      CacheFill::shared().wait();
      // The rewritten note must replace its entry and only new.md adds one: 201 becomes 202 for
      // the small notes.
      EXPECT_EQ(cached.cache->size(), notes.size() + 1) << label << ", " << q.text;
      EXPECT_EQ(answer(cached, pattern), changed) << label << ", " << q.text << ": after changes, from the cache";
    }
  }
}

TEST(CacheFill, ACacheTooSmallForTheVaultKeepsWhatFitsAndAnswersTheSame) {
  const RunningFill fill;
  const auto table = vault_table();
  // The names refer into the table, so it has to be a local that outlives them.
  const auto& [label, notes] = table.front();
  TempDir dir;
  std::uint64_t total = 0;
  for (const Note& note : notes) {
    write_file(dir.path() / note.name, note.text);
    total += note.text.size() + note.name.size() + 200;
  }
  // A third of the estimated need leaves room for some notes but not for all, which the bounds on
  // the size below rely on.
  const std::uint64_t budget = total / 3;
  Vault disk = vault_at(dir.path());
  Vault cached = vault_at(dir.path());
  cached.cache = std::make_shared<NoteCache>(budget, std::chrono::nanoseconds(0), std::chrono::nanoseconds(0));
  const SearchPattern pattern = compiled({"needle"});
  const std::string expected = answer(disk, pattern);
  // The first round starts with an empty cache, the later ones with a part of the vault in it, so
  // their answers join kept notes with ones read from disk.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(answer(cached, pattern), expected) << label << ", round " << round;
    CacheFill::shared().wait();
    EXPECT_LE(cached.cache->used_bytes(), budget);
    EXPECT_GT(cached.cache->size(), 0U);
    EXPECT_LT(cached.cache->size(), notes.size());
  }
}

TEST(CacheFill, WithoutTheFillASearchKeepsTheNotesItself) {
  TempDir dir;
  write_file(dir.path() / "a.md", "needle\n");
  Vault cached = vault_at(dir.path());
  cached.cache = std::make_shared<NoteCache>(1 << 20, std::chrono::nanoseconds(0), std::chrono::nanoseconds(0));
  { const RunningFill fill; }
  // The fill was started and stopped just above; it must refuse notes after a stop, as nothing
  // would take them from the queue.
  EXPECT_FALSE(CacheFill::shared().queue(cached, {"a.md"}, 1 << 20));
  EXPECT_NE(answer(cached, compiled({"needle"})).find("a.md"), std::string::npos);
  // There is no wait here: the note has to be in the cache by the time the search returns.
  EXPECT_EQ(cached.cache->size(), 1U);
}

}  // namespace
