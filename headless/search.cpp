#include "headless/search.hpp"

#include <fcntl.h>
#include <re2/filtered_re2.h>
#include <re2/re2.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "headless/lines.hpp"
#include "headless/note_read.hpp"
#include "ledrix_lib/huge_pages.hpp"
#include "ledrix_lib/json_text.hpp"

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

// The most literals a pattern is scanned for, each on its own.
constexpr std::size_t MAX_SCANS = 6;

// A window of the text that one RE2 call searches: whole lines, about this
// many bytes, between two looks at the search's budget.
constexpr std::size_t WINDOW = std::size_t{256} << 10;

// Characters that a whole-word match may not touch on either side.
constexpr std::string_view NOT_WORD = "[^\\pL\\pM\\p{Nd}_\\n]";

std::string seconds_text(std::chrono::milliseconds ms) {
  const auto count = ms.count();
  if (count >= 1000 && count % 1000 == 0)
    return std::to_string(count / 1000) + (count == 1000 ? " second" : " seconds");
  return std::to_string(count) + " ms";
}

// The literal a query's every match contains, found by a scan with ASCII
// letters folded when the query ignores case. Case-insensitive RE2 also
// matches non-ASCII letters to their other cases, and "k" to the Kelvin sign
// and "s" to the long s, so those break the literal: it is then the longest
// run of the query without them. In a text that holds neither of those two
// characters, "k" and "s" need not break it. Nothing when that run is too
// short to be worth scanning for. `exact` when the literal is the whole
// query.
bool breaks_folded(char c) {
  return static_cast<unsigned char>(c) >= 0x80 || c == '\n' || (c | 0x20) == 'k' || (c | 0x20) == 's';
}
bool breaks_folded_ascii(char c) { return static_cast<unsigned char>(c) >= 0x80 || c == '\n'; }
using Breaks = bool (*)(char);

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

std::vector<LiteralScan> literal_of(const SearchQuery& query, Breaks breaks, bool& exact) {
  exact = false;
  const std::string_view text = query.text;
  if (query.case_sensitive) {
    if (text.size() < 2 || text.find('\n') != std::string_view::npos) return {};
    exact = true;
    return {LiteralScan(text, false)};
  }
  const std::string_view best = longest_run(text, breaks);
  exact = best.size() == text.size();
  if (best.size() < (exact ? 2U : 3U)) return {};
  return {LiteralScan(best, true)};
}

// The literals of a regular expression of which every match holds one, as
// RE2's prefilter finds them: it expands small classes, case variants and
// alternations into sets of strings, and describes the pattern as a formula
// of which strings a matching text holds. The strings are in lower case, for
// text in lower case, so each is scanned for with ASCII letters folded, cut
// to its longest run without a byte that `breaks` a folded literal (the
// prefilter also writes the Kelvin sign and the long s as "k" and "s"). A string
// whose run is shorter than three bytes counts as present everywhere. The
// scan needs a set of strings of which every match holds one: all of them,
// when the formula is false for a text without any, and then fewer, shortest
// dropped first, as long as it stays so. Nothing when there is no such set,
// or when it has more literals than scanning for them separately is worth.
std::vector<LiteralScan> regex_literals(const std::string& pattern, const re2::RE2::Options& options, Breaks breaks) {
  constexpr std::size_t MIN_RUN = 3;
  re2::FilteredRE2 filter(1);
  int id = 0;
  if (filter.Add(pattern, options, &id) != re2::RE2::NoError) return {};
  std::vector<std::string> atoms;
  filter.Compile(&atoms);
  std::vector<int> assumed;  // strings taken as present in every text
  std::vector<int> candidates;
  std::vector<std::string_view> runs(atoms.size());
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    runs[i] = longest_run(atoms[i], breaks);
    (runs[i].size() < MIN_RUN ? assumed : candidates).push_back(static_cast<int>(i));
  }
  std::vector<int> potential;
  auto may_match = [&](const std::vector<int>& present) {
    filter.AllPotentials(present, &potential);
    return !potential.empty();
  };
  if (may_match(assumed)) return {};
  std::stable_sort(candidates.begin(), candidates.end(), [&](int a, int b) { return runs[a].size() < runs[b].size(); });
  std::vector<std::string_view> kept;
  for (const int candidate : candidates) {
    assumed.push_back(candidate);
    if (may_match(assumed)) {
      assumed.pop_back();
      kept.push_back(runs[candidate]);
    }
  }
  // A run that holds another kept one is found by the scan for that one.
  std::vector<LiteralScan> scans;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    bool redundant = false;
    for (std::size_t j = 0; j < kept.size() && !redundant; ++j) {
      redundant = j != i && kept[i].find(kept[j]) != std::string_view::npos && (kept[i] != kept[j] || j < i);
    }
    if (!redundant) scans.emplace_back(kept[i], true);
  }
  if (scans.empty() || scans.size() > MAX_SCANS) return {};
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

char* put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

char* put_number(char* p, std::size_t n) { return std::to_chars(p, p + 20, n).ptr; }

// Appends one hit, {"line":L,"content":C,"start":S,"end":E}, after a comma
// unless it is the first: the fixed parts in two appends around the line's
// text.
void append_hit(std::string& out, std::size_t hits, std::size_t line, std::string_view content, std::size_t start,
                std::size_t end) {
  char head[48];
  char* p = head;
  if (hits != 0) *p++ = ',';
  p = put(p, "{\"line\":");
  p = put_number(p, line);
  p = put(p, ",\"content\":");
  out.append(head, static_cast<std::size_t>(p - head));
  json_text::append_string(out, content);
  p = head;
  p = put(p, ",\"start\":");
  p = put_number(p, start);
  p = put(p, ",\"end\":");
  p = put_number(p, end);
  *p++ = '}';
  out.append(head, static_cast<std::size_t>(p - head));
}

constexpr bool is_ascii_word(unsigned char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_';
}

// The reply as it is assembled, in note order: a sequence of blocks of one
// huge page each, mapped for it alone so that each goes back to the system the
// moment it is unmapped (the allocator would keep freed memory).
class ReplyBlocks {
 public:
  static constexpr std::size_t BLOCK = std::size_t{2} << 20;

  ReplyBlocks() = default;
  ReplyBlocks(const ReplyBlocks&) = delete;
  ReplyBlocks& operator=(const ReplyBlocks&) = delete;
  ~ReplyBlocks() {
    for (char* block : blocks_) ::munmap(block, BLOCK);
  }

  std::size_t size() const { return size_; }

  void append(std::string_view s) {
    while (!s.empty()) {
      if (size_ == blocks_.size() * BLOCK) add_block();
      const std::size_t used = size_ % BLOCK;
      const std::size_t n = std::min(s.size(), BLOCK - used);
      std::memcpy(blocks_.back() + used, s.data(), n);
      size_ += n;
      s.remove_prefix(n);
    }
  }

  // Appends the bytes from offset `skip` on to `out`, unmapping each block
  // once it is copied, so that the blocks shrink as `out` grows.
  void move_into(std::string& out, std::size_t skip) {
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      const std::size_t begin = i * BLOCK;
      const std::size_t end = std::min(size_, begin + BLOCK);
      if (end > skip) {
        const std::size_t from = std::max(begin, skip);
        out.append(blocks_[i] + (from - begin), end - from);
      }
      ::munmap(blocks_[i], BLOCK);
      blocks_[i] = nullptr;
    }
    blocks_.clear();
    size_ = 0;
  }

 private:
  // Maps a block on a huge-page boundary (twice its size, less the ends),
  // so that it is filled with a handful of page faults rather than hundreds.
  void add_block() {
    blocks_.reserve(blocks_.size() + 1);
    void* mapped = ::mmap(nullptr, 2 * BLOCK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    char* const start = static_cast<char*>(mapped);
    const std::size_t offset = reinterpret_cast<std::uintptr_t>(start) % BLOCK;
    char* const block = offset == 0 ? start : start + (BLOCK - offset);
    if (block != start) ::munmap(start, static_cast<std::size_t>(block - start));
    ::munmap(block + BLOCK, static_cast<std::size_t>(start + 2 * BLOCK - (block + BLOCK)));
    advise_huge_pages(block, BLOCK);
    blocks_.push_back(block);
  }

  std::vector<char*> blocks_;
  std::size_t size_ = 0;
};

// Brings the batches of notes that the workers finish, in any order, into
// the reply in their own order. A batch that finishes before its turn waits
// here with its buffer, and its worker goes on with a spare one.
class OrderedReply {
 public:
  // Hands over batch `index`'s text; `buffer` comes back empty, ready for
  // the next batch.
  void commit(std::size_t index, std::string& buffer) {
    const std::lock_guard lock(mutex_);
    if (index != next_) {
      waiting_.emplace(index, std::move(buffer));
      buffer = take_spare();
      return;
    }
    blocks_.append(buffer);
    buffer.clear();
    ++next_;
    for (auto it = waiting_.begin(); it != waiting_.end() && it->first == next_; it = waiting_.erase(it)) {
      blocks_.append(it->second);
      it->second.clear();
      spare_.push_back(std::move(it->second));
      ++next_;
    }
  }

  // The JSON array of the committed notes, each written with a comma before
  // it; the first comma is left out.
  std::string take() {
    std::string out;
    const std::size_t size = blocks_.size();
    out.reserve(size + 2);
    advise_huge_pages(out.data(), out.capacity());
    out += '[';
    blocks_.move_into(out, 1);
    out += ']';
    return out;
  }

 private:
  std::string take_spare() {
    if (spare_.empty()) return {};
    std::string buffer = std::move(spare_.back());
    spare_.pop_back();
    return buffer;
  }

  std::mutex mutex_;
  std::size_t next_ = 0;
  std::map<std::size_t, std::string> waiting_;
  std::vector<std::string> spare_;
  ReplyBlocks blocks_;
};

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
    auto scans_for = [&](Breaks breaks, Scans& scans) {
      scans.literals = query.regex ? regex_literals(pattern.pattern_, options_for(query.case_sensitive), breaks)
                                   : literal_of(query, breaks, scans.exact);
    };
    scans_for(breaks_folded, pattern.any_text_);
    scans_for(breaks_folded_ascii, pattern.ascii_folding_);
    auto needles = [](const Scans& scans) {
      std::vector<std::string> all;
      for (const LiteralScan& scan : scans.literals) all.push_back(scan.needle());
      return all;
    };
    pattern.ascii_differs_ = pattern.any_text_.exact != pattern.ascii_folding_.exact ||
                             needles(pattern.any_text_) != needles(pattern.ascii_folding_);
  }
  return pattern;
}

SearchPattern SearchPattern::clone() const {
  SearchPattern copy(pattern_, case_sensitive_, whole_word_);
  copy.any_text_ = any_text_;
  copy.ascii_folding_ = ascii_folding_;
  copy.ascii_differs_ = ascii_differs_;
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

std::size_t SearchPattern::append_hits_lf(std::string_view text, std::string& out, const SearchBudget& budget,
                                          FoldsOntoAscii folds) const {
  const Scans* scans = &any_text_;
  if (ascii_differs_) {
    if (folds == FoldsOntoAscii::unknown) folds = folds_onto_ascii(text) ? FoldsOntoAscii::yes : FoldsOntoAscii::no;
    if (folds == FoldsOntoAscii::no) scans = &ascii_folding_;
  }
  return scans->literals.empty() ? append_hits_regex(text, out, budget) : append_hits_scan(text, out, budget, *scans);
}

// Only the lines that hold the literal are looked at: its first occurrence
// in each is the match of an exact literal (when the word boundaries hold,
// else the next one in the line), and RE2 confirms the line otherwise.
std::size_t SearchPattern::append_hits_scan(std::string_view text, std::string& out, const SearchBudget& budget,
                                            const Scans& scans) const {
  const char* base = text.data();
  const std::size_t size = text.size();
  // The next occurrence of each literal found in [from, limit) of the last
  // scan for it, or npos.
  struct Next {
    std::size_t at = std::string_view::npos;
    std::size_t from = 0;
    std::size_t limit = 0;
  };
  Next next[MAX_SCANS];
  const int groups = whole_word_ ? 2 : 1;
  re2::StringPiece whole(base, size);
  re2::StringPiece found[2];
  std::size_t line = 1;        // number of the line that starts at `line_start`
  std::size_t line_start = 0;  // lines are counted up to here
  std::size_t from = 0;        // where the scan goes on
  std::size_t look = 0;        // where the budget is looked at next
  std::size_t hits = 0;
  while (from < size) {
    // The budget is looked at once per window of text, not on every line.
    if (from >= look) {
      if (budget.spent()) break;
      look = from + WINDOW;
    }
    // A window of the text to scan for the literals at a time.
    const std::size_t limit = std::min(size, from + WINDOW);
    std::size_t at = std::string_view::npos;
    std::size_t n = 0;
    for (std::size_t k = 0; k < scans.literals.size(); ++k) {
      Next& f = next[k];
      const std::size_t length = scans.literals[k].needle().size();
      const bool known = f.from <= from && (f.at == std::string_view::npos ? f.limit >= limit : f.at >= from);
      if (!known) {
        f = {scans.literals[k].find(text.substr(0, std::min(size, limit + length - 1)), from), from, limit};
      }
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
    if (scans.exact) {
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
  std::size_t pos = 0;   // where the next search starts (a line start)
  std::size_t line = 1;  // number of the line that starts at `pos`
  std::size_t hits = 0;
  const int groups = whole_word_ ? 2 : 1;
  re2::StringPiece whole(base, size);
  re2::StringPiece found[2];
  std::size_t look = 0;  // where the budget is looked at next
  while (pos <= size) {
    if (pos >= look) {
      if (budget.spent()) break;
      look = pos + WINDOW;
    }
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

namespace {

// The first failure among the threads that share a search, handed to the
// caller once they have all finished: no exception escapes a thread of its
// own (that would end the server).
class FirstFailure {
 public:
  template <typename Work>
  void run(Work&& work, std::atomic<bool>& given_up) noexcept {
    try {
      work();
    } catch (...) {
      given_up.store(true);
      const std::lock_guard lock(mutex_);
      if (!first_) first_ = std::current_exception();
    }
  }
  void rethrow_if_any() const {
    if (first_) std::rethrow_exception(first_);
  }

 private:
  std::mutex mutex_;
  std::exception_ptr first_;
};

}  // namespace

Result<std::string> search_json(const std::vector<const Vault*>& vaults, const SearchPattern& pattern,
                                const BufferLookup& buffers, const SearchLimits& limits) {
  const SearchBudget budget(std::chrono::steady_clock::now() + limits.timeout, limits.stop);
  std::vector<Item> items;
  for (const Vault* vault : vaults) {
    for (std::string& path : list_notes(*vault)) items.push_back({vault, std::move(path)});
  }
  OrderedReply reply;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> given_up{false};
  constexpr std::size_t CHUNK = 16;

  auto work = [&](const SearchPattern& own) {
    NoteText note;
    std::string batch;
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
        if (live)
          normalize_line_breaks(*live);
        else if (load_listed_note(*item.vault, item.path, limits.max_note_bytes, note, limits.stop).failed())
          continue;
        const std::string_view text = live ? std::string_view(*live) : note.lf_text();
        // The hits are written straight after the note's prefix; a note
        // without hits takes its prefix back.
        const std::size_t mark = batch.size();
        batch += ",{\"vaultId\":";
        json_text::append_string(batch, item.vault->id);
        batch += ",\"relativePath\":";
        json_text::append_string(batch, item.path);
        batch += ",\"hits\":[";
        using Folds = SearchPattern::FoldsOntoAscii;
        const std::optional<bool> folds = live ? std::nullopt : note.folds_onto_ascii();
        if (own.append_hits_lf(text, batch, budget, folds ? (*folds ? Folds::yes : Folds::no) : Folds::unknown) == 0) {
          batch.resize(mark);
          continue;
        }
        batch += "]}";
      }
      reply.commit(first / CHUNK, batch);
    }
  };
  // A failure in a worker (memory running out, say) ends the whole search;
  // the caller sees it as it would in its own thread.
  FirstFailure failure;
  auto guarded = [&](const SearchPattern& own) { failure.run([&] { work(own); }, given_up); };

  const unsigned threads = limits.threads;
  const unsigned extra = items.size() > CHUNK && threads > 1 ? threads - 1 : 0;
  std::vector<SearchPattern> copies;
  copies.reserve(extra);
  for (unsigned i = 0; i < extra; ++i) copies.push_back(pattern.clone());
  std::vector<std::thread> pool;
  pool.reserve(extra);
  for (unsigned i = 0; i < extra; ++i) {
    // A thread the system refuses leaves its share to the others.
    try {
      pool.emplace_back(guarded, std::cref(copies[i]));
    } catch (const std::system_error&) {
      break;
    }
  }
  guarded(pattern);
  for (std::thread& t : pool) t.join();
  failure.rethrow_if_any();

  if (given_up.load() || budget.spent()) {
    if (budget.cancelled()) return Error{ErrorCode::unavailable, "the search was cancelled"};
    return Error{ErrorCode::unavailable, "the search took longer than its limit of " + seconds_text(limits.timeout)};
  }

  return reply.take();
}

}  // namespace ledrix::headless
