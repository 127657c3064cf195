#pragma once

// Searching the notes of vaults with RE2, whose linear-time matching means no
// pattern can stall the server. Each note is searched as one buffer (in
// windows of whole lines, and a line longer than a window in pieces when the
// pattern bounds the length of its matches, so that a search can pause or
// stop inside a large note or a long line); line numbers are counted only up
// to the matches. Lines end as
// headless/lines.hpp says. The matcher hands its hits to a sink
// (headless/search_hits.hpp); search_json runs it over the notes on the shared
// search threads (headless/search_scheduler.hpp) with the JSON printer as sink.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "headless/literal_scan.hpp"
#include "headless/search_hits.hpp"
#include "headless/vault.hpp"
#include "ledrix_lib/result.hpp"

namespace re2 {
class RE2;
}

namespace ledrix::headless {

struct SearchQuery {
  std::string text;
  bool case_sensitive = false;
  bool whole_word = false;
  bool regex = false;
};

// When a search gives up: at its deadline, or when its stop is requested.
class SearchBudget {
 public:
  SearchBudget() = default;
  SearchBudget(std::chrono::steady_clock::time_point deadline, std::stop_token stop)
      : deadline_(deadline), stop_(std::move(stop)) {}
  bool cancelled() const { return stop_.stop_requested(); }
  bool spent() const { return spent_at(std::chrono::steady_clock::now()); }
  bool spent_at(std::chrono::steady_clock::time_point now) const { return cancelled() || now >= deadline_; }

 private:
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::stop_token stop_;
};

// The compiled form of a query. Matches never span a line break; "^" and
// "$" match at line boundaries. A whole-word match is neither preceded nor
// followed by a word character (a Unicode letter, combining mark or decimal
// digit, or "_").
class SearchPattern {
 public:
  // How lines are found: by the fastest way the query allows (a literal scan
  // where the query has a literal part, RE2 for the rest), or by RE2 alone.
  // Both find the same hits.
  enum class Matcher { fastest, regex_only };

  // bad_request with RE2's message when the pattern is refused, or for empty text.
  static Result<SearchPattern> compile(const SearchQuery& query, Matcher matcher = Matcher::fastest);

  SearchPattern(SearchPattern&&) noexcept;
  SearchPattern& operator=(SearchPattern&&) noexcept;
  ~SearchPattern();

  // A copy for another thread (RE2 objects are best not shared across
  // threads that search at full speed).
  SearchPattern clone() const;

  // Whether a text holds a character that case-insensitive matching takes
  // for an ASCII letter: the Kelvin sign (for "k") or the long s (for "s").
  enum class FoldsOntoAscii { unknown, no, yes };

  // Where the scan of one text stands between two of its turns; a scan
  // starts from a default one. `folds` tells, when known, whether the text
  // holds a character that folds onto an ASCII letter.
  struct Progress {
    std::size_t from = 0;        // where the scan goes on
    std::size_t line_start = 0;  // lines are counted up to here (a line start at or before `from`)
    std::size_t line = 1;        // the number of the line that starts at `line_start`
    FoldsOntoAscii folds = FoldsOntoAscii::unknown;
  };

  // How a scan ended.
  enum class ScanEnd {
    done,    // the whole text is scanned
    paused,  // its turn is over: `at` says where to go on
    full,    // the sink wanted no more hits
    spent,   // the budget is spent
  };

  // Scans `text`, whose every line break is one line feed (see
  // normalize_line_breaks), from `at` on, and hands each line that matches
  // to `sink`, with the span (byte offsets in the line) of the line's first
  // match. The budget and `turn_end` are looked at between windows of the
  // text and pieces of a long line; the turn's end only after the first
  // window or piece of the call, so that each turn gets on.
  ScanEnd scan(std::string_view text, Progress& at, HitSink& sink, const SearchBudget& budget = {},
               std::chrono::steady_clock::time_point turn_end = std::chrono::steady_clock::time_point::max()) const;

  // Appends to `out` the hits of `text` as comma-separated JSON objects
  // {"line","content","start","end"} (see scan). Returns the number of hits
  // appended; stops early once `budget` is spent.
  std::size_t append_hits(std::string_view text, std::string& out, const SearchBudget& budget = {}) const;

  // The same for text whose every line break is one line feed, without a
  // copy.
  std::size_t append_hits_lf(std::string_view text, std::string& out, const SearchBudget& budget = {},
                             FoldsOntoAscii folds = FoldsOntoAscii::unknown) const;

  // The literals of which every match contains one, when lines are found by
  // scanning for them (for tests and diagnostics); empty for RE2 alone. The
  // first for any text, the second for text that holds no character that
  // folds onto an ASCII letter.
  const std::vector<LiteralScan>& scans() const { return any_text_.literals; }
  const std::vector<LiteralScan>& ascii_folding_scans() const { return ascii_folding_.literals; }

 private:
  // Lines without one of these literals cannot match. When `exact`, the one
  // literal is the whole query and its first occurrence in a line (with word
  // boundaries around it for a whole-word query) is the match itself;
  // otherwise RE2 confirms each line that has one.
  struct Scans {
    std::vector<LiteralScan> literals;
    bool exact = false;
  };

  // When a scan stops between two windows of its text.
  class Turn;
  // What the line around an occurrence of a literal makes of it.
  enum class LineMatch { hit, miss, further, stopped };

  explicit SearchPattern(std::string pattern, bool case_sensitive, bool whole_word);
  ScanEnd scan_regex(std::string_view text, Progress& at, HitSink& sink, Turn& turn) const;
  // Where one step of the regex scan ended (see regex_step).
  enum class Step { found, none, over };
  Step regex_step(std::string_view text, Progress& at, Turn& turn, std::optional<ScanEnd>& over,
                  std::string_view& match) const;
  ScanEnd scan_literals(std::string_view text, Progress& at, HitSink& sink, Turn& turn, const Scans& scans) const;
  LineMatch match_line(std::string_view text, std::size_t& found, std::size_t length, bool exact, Hit& hit, Turn& turn,
                       std::optional<ScanEnd>& over) const;
  bool search_line(std::string_view text, std::size_t& from, std::size_t line_end, Turn& turn,
                   std::optional<ScanEnd>& over, std::string_view& match) const;
  std::optional<bool> match_in_helper(std::string_view text, std::size_t from, std::size_t end, Turn& turn,
                                      std::optional<ScanEnd>& over, std::string_view& match) const;
  bool word_boundaries(std::string_view line, std::size_t start, std::size_t end) const;

  std::string pattern_;
  bool case_sensitive_ = false;
  bool whole_word_ = false;  // the match is the pattern's first group
  std::unique_ptr<re2::RE2> re_;
  // A case-insensitive "k" or "s" also matches the Kelvin sign or the long
  // s, so for any text the literals stop at those letters; for text without
  // those two characters they may run on through them. `ascii_differs_`
  // when the second set is not the first.
  Scans any_text_;
  Scans ascii_folding_;
  bool ascii_differs_ = false;
  std::unique_ptr<re2::RE2> not_word_;  // one character a whole word may touch
  std::unique_ptr<re2::RE2> line_re_;   // a line's first match, found by an anchored search
  std::size_t program_size_ = 1;        // the instructions of `re_`
  std::size_t span_ = 0;                // the most text one RE2 call is given
  // The most bytes a match spans, when the pattern bounds it: a long line is
  // then searched in pieces.
  std::optional<std::size_t> reach_;
};

// The text of a note that the search sees instead of the file (an unsaved
// editor buffer), or nothing to read the file.
using BufferLookup = std::function<std::optional<std::string>(const Vault&, const std::string&)>;

// What a search has opened and scanned so far, for tests and diagnostics.
struct SearchCounts {
  std::atomic<std::uint64_t> notes{0};
  std::atomic<std::uint64_t> bytes{0};
};

struct SearchLimits {
  unsigned threads = 1;                                     // the most turns of this search that run at once
  std::uint64_t max_note_bytes = std::uint64_t{256} << 20;  // larger notes are skipped
  std::chrono::milliseconds timeout{10000};
  std::stop_token stop;
  MemoryBudget* memory = nullptr;  // what the reply's blocks are charged to, when set
  SearchCounts* counts = nullptr;  // counted into when given
};

// The part of a search's answer that is asked for: the hits from `offset`
// on (in answer order: notes as search_json orders them, each note's hits in
// line order), at most `limit` of them, each with up to `context` lines
// before and after it as "before" and "after" (arrays of the lines' texts).
struct SearchPage {
  std::uint64_t offset = 0;
  std::uint64_t limit = UINT64_MAX;
  std::size_t context = 0;
};

struct SearchAnswer {
  ArrayReply notes;   // the JSON array, as search_json gives it, of the page's hits
  bool more = false;  // hits follow the page
};

// Searches every note of `vaults` and returns the JSON array of
// {"vaultId","relativePath","hits"} objects, vaults in the given order and
// notes sorted, notes without hits left out. Notes that cannot be read, and
// notes larger than the limit, are skipped. unavailable when the search runs out of
// time or is stopped, or when its reply does not fit the memory budget. The
// search runs on the calling thread and, when it has more than one batch of
// notes or a large note (searched in parts of whole lines), on threads started
// for it (headless/search_scheduler.hpp).
Result<ArrayReply> search_json(const std::vector<const Vault*>& vaults, const SearchPattern& pattern,
                               const BufferLookup& buffers, const SearchLimits& limits);

// The page of that answer, found without searching further than it needs:
// the notes after the page's last hit and one more hit are not searched.
// A note's hits may be split between pages.
Result<SearchAnswer> search_page(const std::vector<const Vault*>& vaults, const SearchPattern& pattern,
                                 const BufferLookup& buffers, const SearchLimits& limits, const SearchPage& page);

}  // namespace ledrix::headless
