#include "headless/search.hpp"

#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <thread>

#include "ledrix_lib/json_text.hpp"
#include "headless/lines.hpp"
#include "headless/note_cache.hpp"

namespace ledrix::headless {
namespace {

// Room for the automata of large case-folded patterns; a DFA that runs out of
// memory makes RE2 fall back to much slower matching.
constexpr int64_t RE2_MEMORY = 64 << 20;

re2::RE2::Options options_for(bool case_sensitive) {
  re2::RE2::Options options;
  options.set_case_sensitive(case_sensitive);
  options.set_never_nl(true);
  options.set_log_errors(false);
  options.set_max_mem(RE2_MEMORY);
  return options;
}

// A window of the text that one RE2 call searches: whole lines, about this
// many bytes, between two looks at the search's budget.
constexpr std::size_t WINDOW = std::size_t{256} << 10;

// Characters that a whole-word match may not touch on either side.
constexpr std::string_view NOT_WORD = "[^\\pL\\pM\\p{Nd}_\\n]";

std::string seconds_text(std::chrono::milliseconds ms) {
  const auto count = ms.count();
  if (count >= 1000 && count % 1000 == 0) return std::to_string(count / 1000) + (count == 1000 ? " second" : " seconds");
  return std::to_string(count) + " ms";
}

// The literal a query's every match contains, found by a scan with ASCII
// letters folded when the query ignores case. Case-insensitive RE2 also
// matches "k" to the Kelvin sign and "s" to the long s, and non-ASCII letters
// to their other cases, so those break the literal: it is then the longest
// run of the query without them. Nothing when that run is too short to be
// worth scanning for. `exact` when the literal is the whole query.
bool breaks_folded(char c) {
  return static_cast<unsigned char>(c) >= 0x80 || c == '\n' || (c | 0x20) == 'k' || (c | 0x20) == 's';
}

// The longest run of `text` without a byte that breaks it.
std::string_view longest_run(std::string_view text, bool (*breaks)(char)) {
  std::string_view best;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t j = i;
    while (j < text.size() && !breaks(text[j])) ++j;
    if (j - i > best.size()) best = text.substr(i, j - i);
    i = j + 1;
  }
  return best;
}

std::vector<LiteralScan> literal_of(const SearchQuery& query, bool& exact) {
  exact = false;
  const std::string_view text = query.text;
  if (query.case_sensitive) {
    if (text.size() < 2 || text.find('\n') != std::string_view::npos) return {};
    exact = true;
    return {LiteralScan(text, false)};
  }
  const std::string_view best = longest_run(text, breaks_folded);
  exact = best.size() == text.size();
  if (best.size() < (exact ? 2U : 3U)) return {};
  return {LiteralScan(best, true)};
}

// Bytes that stand for themselves in a pattern outside brackets (a subset:
// anything else ends a literal run).
bool is_plain_pattern_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= '0' && u <= '9') || ((u | 0x20) >= 'a' && (u | 0x20) <= 'z') ||
         std::string_view(" _-,:;'\"/=<>@#%&!~").find(c) != std::string_view::npos;
}

// The literals of a regular expression of which every match holds one: in
// each branch of its top-level alternation, the longest run of plain bytes
// outside groups, brackets and escapes that no quantifier follows. Flags in
// the pattern may turn case folding on, so the literals are scanned for with
// folding and broken as for a case-insensitive query. Nothing when a branch
// has no such run of three bytes, for more than four branches, or for a
// pattern this reading is not sure of.
std::vector<LiteralScan> regex_literals(std::string_view pattern) {
  constexpr std::size_t MAX_BRANCHES = 4;
  constexpr std::size_t MIN_RUN = 3;
  std::vector<std::string> best(1);  // the longest literal of each branch so far
  std::string run;                    // the plain bytes since the last break
  // Ends the run, without its last byte when a quantifier follows that.
  auto end_run = [&](bool drop_last) {
    if (drop_last && !run.empty()) run.pop_back();
    const std::string_view longest = longest_run(run, breaks_folded);
    if (longest.size() > best.back().size()) best.back() = std::string(longest);
    run.clear();
  };
  int depth = 0;
  const std::size_t n = pattern.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      // An escape, with whatever letters, digits or braces belong to it.
      if (i + 1 < n && (pattern[i + 1] == 'Q')) return {};
      end_run(false);
      ++i;
      if (i < n && std::isalnum(static_cast<unsigned char>(pattern[i])) != 0) {
        while (i + 1 < n && std::isalnum(static_cast<unsigned char>(pattern[i + 1])) != 0) ++i;
        if (i + 1 < n && pattern[i + 1] == '{') {
          const std::size_t close = pattern.find('}', i + 1);
          if (close == std::string_view::npos) return {};
          i = close;
        }
      }
    } else if (c == '[') {
      // A bracket expression: its first "]" (after an optional "^") is a
      // member, "[:name:]" a class, and an escape takes the next byte.
      end_run(false);
      std::size_t j = i + 1;
      if (j < n && pattern[j] == '^') ++j;
      if (j < n && pattern[j] == ']') ++j;
      for (; j < n && pattern[j] != ']'; ++j) {
        if (pattern[j] == '\\') {
          ++j;
        } else if (pattern[j] == '[' && j + 1 < n && pattern[j + 1] == ':') {
          const std::size_t close = pattern.find(":]", j + 2);
          if (close == std::string_view::npos) return {};
          j = close + 1;
        }
      }
      if (j >= n) return {};
      i = j;
    } else if (c == '(') {
      end_run(false);
      ++depth;
    } else if (c == ')') {
      end_run(false);
      if (--depth < 0) return {};
    } else if (c == '?' || c == '*' || c == '+') {
      end_run(depth == 0);
    } else if (c == '{') {
      end_run(depth == 0);
      const std::size_t close = pattern.find('}', i);
      if (close == std::string_view::npos) return {};
      i = close;
    } else if (c == '|' && depth == 0) {
      end_run(false);
      if (best.size() == MAX_BRANCHES) return {};
      best.emplace_back();
    } else if (depth == 0 && is_plain_pattern_byte(c)) {
      run += c;
    } else {
      end_run(false);
    }
  }
  end_run(false);
  if (depth != 0) return {};
  std::vector<LiteralScan> scans;
  for (const std::string& literal : best) {
    if (literal.size() < MIN_RUN) return {};
    scans.emplace_back(literal, true);
  }
  return scans;
}

// Moves `line_start` (a line's start, `line` its number) on to the start of
// the line that holds offset `at`, and returns where that line ends.
std::size_t locate_line(std::string_view text, std::size_t at, std::size_t& line_start, std::size_t& line) {
  const char* base = text.data();
  for (;;) {
    const void* nl = std::memchr(base + line_start, '\n', at - line_start);
    if (nl == nullptr) break;
    line_start = static_cast<std::size_t>(static_cast<const char*>(nl) - base) + 1;
    ++line;
  }
  const void* nl = std::memchr(base + at, '\n', text.size() - at);
  return nl == nullptr ? text.size() : static_cast<std::size_t>(static_cast<const char*>(nl) - base);
}

void append_hit(std::string& out, std::size_t hits, std::size_t line, std::string_view content, std::size_t start,
                std::size_t end) {
  if (hits != 0) out += ',';
  out += "{\"line\":";
  json_text::append_number(out, line);
  out += ",\"content\":";
  json_text::append_string(out, content);
  out += ",\"start\":";
  json_text::append_number(out, start);
  out += ",\"end\":";
  json_text::append_number(out, end);
  out += '}';
}

constexpr bool is_ascii_word(unsigned char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_';
}

// Hands memory freed by the allocator back to the system (glibc keeps it).
constexpr std::size_t TRIM_STEP = std::size_t{8} << 20;
void release_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

struct Item {
  const Vault* vault;
  std::string path;
};

}  // namespace

SearchPattern::SearchPattern(std::string pattern, bool case_sensitive, bool whole_word)
    : pattern_(std::move(pattern)),
      case_sensitive_(case_sensitive),
      whole_word_(whole_word),
      re_(std::make_unique<re2::RE2>(pattern_, options_for(case_sensitive))) {
  if (whole_word_) not_word_ = std::make_unique<re2::RE2>(NOT_WORD, options_for(true));
}

SearchPattern::SearchPattern(SearchPattern&&) noexcept = default;
SearchPattern& SearchPattern::operator=(SearchPattern&&) noexcept = default;
SearchPattern::~SearchPattern() = default;

Result<SearchPattern> SearchPattern::compile(const SearchQuery& query, Matcher matcher) {
  if (query.text.empty()) return Error{ErrorCode::bad_request, "the search text is empty"};
  const std::string body = query.regex ? query.text : re2::RE2::QuoteMeta(query.text);
  // The pattern on its own first: a valid one has balanced groups, so the
  // wrapping below cannot change what it means.
  {
    const re2::RE2 bare(body, options_for(query.case_sensitive));
    if (!bare.ok()) return Error{ErrorCode::bad_request, "invalid pattern: " + bare.error()};
  }
  // Multi-line mode: "^" and "$" are line anchors, as in a line-based search.
  std::string wrapped = "(?m)";
  if (query.whole_word) {
    wrapped += "(?:^|";
    wrapped += NOT_WORD;
    wrapped += ")(";
    wrapped += body;
    wrapped += ")(?:$|";
    wrapped += NOT_WORD;
    wrapped += ')';
  } else {
    wrapped += "(?:" + body + ")";
  }
  SearchPattern pattern(std::move(wrapped), query.case_sensitive, query.whole_word);
  if (!pattern.re_->ok()) return Error{ErrorCode::bad_request, "invalid pattern: " + pattern.re_->error()};
  if (matcher == Matcher::fastest) {
    pattern.scans_ = query.regex ? regex_literals(query.text) : literal_of(query, pattern.scan_exact_);
  }
  return pattern;
}

SearchPattern SearchPattern::clone() const {
  SearchPattern copy(pattern_, case_sensitive_, whole_word_);
  copy.scans_ = scans_;
  copy.scan_exact_ = scan_exact_;
  return copy;
}

// Whether the bytes before `start` and from `end` of `line` leave the word
// [start, end) whole: the line's edge or a character that is not a word
// character. ASCII is decided here; other bytes by RE2 with the class the
// whole-word pattern uses, tried on each length a character can have.
bool SearchPattern::word_boundaries(std::string_view line, std::size_t start, std::size_t end) const {
  if (start > 0) {
    const auto before = static_cast<unsigned char>(line[start - 1]);
    if (before < 0x80) {
      if (is_ascii_word(before)) return false;
    } else {
      bool outside = false;
      for (std::size_t k = 1; k <= 4 && k <= start && !outside; ++k) {
        outside = not_word_->Match(line, start - k, start, re2::RE2::ANCHOR_BOTH, nullptr, 0);
      }
      if (!outside) return false;
    }
  }
  if (end < line.size()) {
    const auto after = static_cast<unsigned char>(line[end]);
    if (after < 0x80) return !is_ascii_word(after);
    return not_word_->Match(line, end, line.size(), re2::RE2::ANCHOR_START, nullptr, 0);
  }
  return true;
}

std::size_t SearchPattern::append_hits(std::string_view text, std::string& out, const SearchBudget& budget) const {
  if (std::memchr(text.data(), '\r', text.size()) == nullptr) return append_hits_lf(text, out, budget);
  std::string lf(text);
  normalize_line_breaks(lf);
  return append_hits_lf(lf, out, budget);
}

std::size_t SearchPattern::append_hits_lf(std::string_view text, std::string& out, const SearchBudget& budget) const {
  return scans_.empty() ? append_hits_regex(text, out, budget) : append_hits_scan(text, out, budget);
}

// Only the lines that hold the literal are looked at: its first occurrence
// in each is the match of an exact literal (when the word boundaries hold,
// else the next one in the line), and RE2 confirms the line otherwise.
std::size_t SearchPattern::append_hits_scan(std::string_view text, std::string& out,
                                            const SearchBudget& budget) const {
  const char* base = text.data();
  const std::size_t size = text.size();
  // The next occurrence of each literal found in [from, limit) of the last
  // scan for it, or npos.
  struct Next {
    std::size_t at = std::string_view::npos;
    std::size_t from = 0;
    std::size_t limit = 0;
  };
  std::vector<Next> next(scans_.size());
  const int groups = whole_word_ ? 2 : 1;
  re2::StringPiece whole(base, size);
  re2::StringPiece found[2];
  std::size_t line = 1;        // number of the line that starts at `line_start`
  std::size_t line_start = 0;  // lines are counted up to here
  std::size_t from = 0;        // where the scan goes on
  std::size_t hits = 0;
  while (from < size) {
    if (budget.spent()) break;
    // A window of the text between two looks at the budget.
    const std::size_t limit = std::min(size, from + WINDOW);
    std::size_t at = std::string_view::npos;
    std::size_t n = 0;
    for (std::size_t k = 0; k < scans_.size(); ++k) {
      Next& f = next[k];
      const std::size_t length = scans_[k].needle().size();
      const bool known = f.from <= from && (f.at == std::string_view::npos ? f.limit >= limit : f.at >= from);
      if (!known) f = {scans_[k].find(text.substr(0, std::min(size, limit + length - 1)), from), from, limit};
      if (f.at < at) {
        at = f.at;
        n = length;
      }
    }
    if (at == std::string_view::npos) {
      from = limit;
      continue;
    }
    const std::size_t line_end = locate_line(text, at, line_start, line);
    const std::string_view content(base + line_start, line_end - line_start);
    std::size_t span_start = 0;
    std::size_t span_end = 0;
    bool matched = false;
    if (scan_exact_) {
      span_start = at - line_start;
      span_end = span_start + n;
      matched = !whole_word_ || word_boundaries(content, span_start, span_end);
      if (!matched && span_start + 1 + n <= content.size()) {
        // Another occurrence further on in the same line may stand whole.
        from = at + 1;
        continue;
      }
    } else if (re_->Match(whole, line_start, line_end, re2::RE2::UNANCHORED, found, groups)) {
      const re2::StringPiece& match = found[groups - 1];
      span_start = static_cast<std::size_t>(match.data() - base) - line_start;
      span_end = std::min(span_start + match.size(), content.size());
      matched = true;
    }
    if (matched) {
      append_hit(out, hits, line, content, span_start, span_end);
      ++hits;
    }
    if (line_end >= size) break;
    line_start = line_end + 1;
    ++line;
    from = line_start;
  }
  return hits;
}

std::size_t SearchPattern::append_hits_regex(std::string_view text, std::string& out,
                                             const SearchBudget& budget) const {
  const char* base = text.data();
  const std::size_t size = text.size();
  std::size_t pos = 0;        // where the next search starts (a line start)
  std::size_t line = 1;       // number of the line that starts at `pos`
  std::size_t hits = 0;
  const int groups = whole_word_ ? 2 : 1;
  re2::StringPiece whole(base, size);
  re2::StringPiece found[2];
  while (pos <= size) {
    if (budget.spent()) break;
    // The window ends at a line end, so "$" and word boundaries at its end
    // see the real next byte, and no match is cut (none spans a line feed).
    std::size_t window_end = size;
    if (size - pos > WINDOW) {
      const void* nl = std::memchr(base + pos + WINDOW, '\n', size - pos - WINDOW);
      if (nl != nullptr) window_end = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
    }
    if (!re_->Match(whole, pos, window_end, re2::RE2::UNANCHORED, found, groups)) {
      if (window_end >= size) break;
      line += static_cast<std::size_t>(std::count(base + pos, base + window_end + 1, '\n'));
      pos = window_end + 1;
      continue;
    }
    const re2::StringPiece& match = found[groups - 1];
    const std::size_t start = static_cast<std::size_t>(match.data() - base);
    // An empty match after the final line feed is not on any line.
    if (start == size && size > 0 && base[size - 1] == '\n') break;
    // Count the lines skipped between `pos` and the line of the match.
    std::size_t line_start = pos;
    const std::size_t line_end = locate_line(text, start, line_start, line);
    const std::size_t span_start = start - line_start;
    std::size_t span_end = span_start + match.size();
    if (span_end > line_end - line_start) span_end = line_end - line_start;

    append_hit(out, hits, line, std::string_view(base + line_start, line_end - line_start), span_start, span_end);
    ++hits;

    if (line_end >= size) break;
    pos = line_end + 1;
    ++line;
  }
  return hits;
}

Result<std::string> search_json(const std::vector<const Vault*>& vaults, const SearchPattern& pattern,
                                 const BufferLookup& buffers, const SearchLimits& limits) {
  const SearchBudget budget(std::chrono::steady_clock::now() + limits.timeout, limits.stop);
  std::vector<Item> items;
  for (const Vault* vault : vaults) {
    for (std::string& path : list_notes(*vault)) items.push_back({vault, std::move(path)});
  }
  std::vector<std::string> results(items.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> given_up{false};
  constexpr std::size_t CHUNK = 16;

  auto work = [&](const SearchPattern& own) {
    NoteText note;
    for (;;) {
      const std::size_t first = next.fetch_add(CHUNK, std::memory_order_relaxed);
      if (first >= items.size()) return;
      const std::size_t last = std::min(items.size(), first + CHUNK);
      for (std::size_t i = first; i < last; ++i) {
        if (given_up.load(std::memory_order_relaxed) || budget.spent()) {
          given_up.store(true, std::memory_order_relaxed);
          return;
        }
        const Item& item = items[i];
        std::optional<std::string> live = buffers ? buffers(*item.vault, item.path) : std::nullopt;
        if (live) normalize_line_breaks(*live);
        else if (load_note(*item.vault, item.path, limits.max_note_bytes, note, false, limits.stop).failed()) continue;
        const std::string_view text = live ? std::string_view(*live) : note.lf_text();
        // The hits are written straight after the note's prefix; a note
        // without hits gives its slot back empty.
        std::string& out = results[i];
        out = "{\"vaultId\":";
        json_text::append_string(out, item.vault->id);
        out += ",\"relativePath\":";
        json_text::append_string(out, item.path);
        out += ",\"hits\":[";
        if (own.append_hits_lf(text, out, budget) == 0) {
          std::string().swap(out);
          continue;
        }
        out += "]}";
      }
    }
  };

  const unsigned threads = limits.threads;
  const unsigned extra = items.size() > CHUNK && threads > 1 ? threads - 1 : 0;
  std::vector<SearchPattern> copies;
  copies.reserve(extra);
  for (unsigned i = 0; i < extra; ++i) copies.push_back(pattern.clone());
  std::vector<std::thread> pool;
  pool.reserve(extra);
  for (unsigned i = 0; i < extra; ++i) pool.emplace_back(work, std::cref(copies[i]));
  work(pattern);
  for (std::thread& t : pool) t.join();

  if (given_up.load() || budget.spent()) {
    if (budget.cancelled()) return Error{ErrorCode::unavailable, "the search was cancelled"};
    return Error{ErrorCode::unavailable, "the search took longer than its limit of " + seconds_text(limits.timeout)};
  }

  std::size_t total = 2;
  for (const std::string& r : results) total += r.size() + 1;
  std::string out;
  out.reserve(total);
  out += '[';
  // Each note's part is freed once copied, and the freed memory handed back
  // now and then, so that the reply and its parts are not held in full at
  // the same time.
  std::size_t freed = 0;
  for (std::string& r : results) {
    if (r.empty()) continue;
    if (out.size() > 1) out += ',';
    out += r;
    freed += r.capacity();
    std::string().swap(r);
    if (freed >= TRIM_STEP) {
      release_free_memory();
      freed = 0;
    }
  }
  out += ']';
  return out;
}

}  // namespace ledrix::headless
