#include "headless/search.hpp"

#include <re2/filtered_re2.h>
#include <re2/re2.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "headless/line_match.hpp"
#include "headless/lines.hpp"
#include "headless/note_read.hpp"
#include "headless/search_scheduler.hpp"

namespace ledrix::headless {
namespace {

// The most literals a pattern is scanned for, each on its own.
constexpr std::size_t MAX_SCANS = 6;

// A window of the text between two looks at the search's budget: whole
// lines, about this many bytes.
constexpr std::size_t WINDOW = std::size_t{256} << 10;

// How much text one RE2 call is given: whole lines of about this many bytes,
// or a piece of a longer line, fewer for larger programs, so that even
// RE2's slowest engine (when its automaton runs out of room) returns within
// a few tens of milliseconds. A power of two.
constexpr std::size_t MIN_SPAN = std::size_t{16} << 10;
constexpr std::size_t SPAN_WORK = std::size_t{32} << 20;  // bytes times instructions
// `program_size` (at least 1) is the instructions of the pattern's program.
std::size_t span_for(std::size_t program_size) {
  return std::bit_floor(std::clamp(SPAN_WORK / program_size, MIN_SPAN, WINDOW));
}

// Characters that a whole-word match may not touch on either side.
constexpr std::string_view NOT_WORD = "[^\\pL\\pM\\p{Nd}_\\n]";

std::string seconds_text(std::chrono::milliseconds ms) {
  const auto count = ms.count();
  if (count >= 1000 && count % 1000 == 0)
    return std::to_string(count / 1000) + (count == 1000 ? " second" : " seconds");
  return std::to_string(count) + " ms";
}

// Bytes that break a literal scanned for with ASCII letters folded: a line
// feed (no match spans one), a non-ASCII byte (its other cases are other
// bytes), and, in text that may hold the Kelvin sign or the long s, "k" and
// "s" (which case-insensitive RE2 matches to them).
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

// One character of a case-insensitive query, as a literal scan sees it: its
// bytes in the query, and its case variants (see case_variants) when it is
// not ASCII; ASCII letters are folded by the scan itself.
struct QueryCharacter {
  std::string_view bytes;
  std::vector<std::string> variants;  // empty for ASCII
  bool breaks = false;
};

// The most non-ASCII characters of a query whose case variants are looked
// up; the rest break its literal.
constexpr std::size_t MAX_VARIANT_LOOKUPS = 32;

std::vector<QueryCharacter> query_characters(std::string_view text, Breaks breaks) {
  std::vector<QueryCharacter> out;
  std::size_t lookups = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    QueryCharacter c;
    c.bytes = text.substr(i, length);
    if (lead < 0x80) {
      c.breaks = breaks(text[i]);
    } else if (lookups++ < MAX_VARIANT_LOOKUPS && c.bytes.size() == length) {
      c.variants = case_variants(c.bytes);
    } else {
      c.breaks = true;
    }
    out.push_back(std::move(c));
    i += length;
  }
  return out;
}

// The literals of a plain query of which every match holds one, found by a
// scan with ASCII letters folded when the query ignores case. Then each
// non-ASCII character stands for its case variants, so a stretch of the
// query is scanned for as the strings that its variants make; the stretch
// is the longest (in bytes) that makes at most MAX_SCANS strings and holds
// no byte that `breaks` it. Nothing when it is too short to be worth
// scanning for. `exact` when the literals are the whole query in each case
// that RE2 matches.
// The longest stretch [first, last) of `chars` that holds no breaking
// character and makes at most MAX_SCANS strings, and its length in bytes.
struct Stretch {
  std::size_t first = 0;
  std::size_t last = 0;
  std::size_t bytes = 0;
};
Stretch best_stretch(const std::vector<QueryCharacter>& chars) {
  Stretch best;
  std::size_t begin = 0;
  std::size_t bytes = 0;
  std::size_t strings = 1;
  auto count = [](const QueryCharacter& c) { return std::max<std::size_t>(c.variants.size(), 1); };
  for (std::size_t end = 0; end < chars.size(); ++end) {
    if (chars[end].breaks) {
      begin = end + 1;
      bytes = 0;
      strings = 1;
      continue;
    }
    bytes += chars[end].bytes.size();
    strings *= count(chars[end]);
    for (; strings > MAX_SCANS && begin <= end; ++begin) {
      bytes -= chars[begin].bytes.size();
      strings /= count(chars[begin]);
    }
    if (bytes > best.bytes) best = {begin, end + 1, bytes};
  }
  return best;
}

// The strings that a stretch of a query's characters makes: every
// combination of their variants.
std::vector<std::string> stretch_strings(const std::vector<QueryCharacter>& chars, const Stretch& stretch) {
  std::vector<std::string> strings{""};
  for (std::size_t k = stretch.first; k < stretch.last; ++k) {
    const QueryCharacter& c = chars[k];
    if (c.variants.empty()) {
      for (std::string& s : strings) s += c.bytes;
      continue;
    }
    std::vector<std::string> longer;
    for (const std::string& s : strings) {
      for (const std::string& variant : c.variants) longer.push_back(s + variant);
    }
    strings = std::move(longer);
  }
  return strings;
}

std::vector<LiteralScan> literal_of(const SearchQuery& query, Breaks breaks, bool& exact) {
  exact = false;
  const std::string_view text = query.text;
  if (query.case_sensitive) {
    if (text.size() < 2 || text.find('\n') != std::string_view::npos) return {};
    exact = true;
    return {LiteralScan(text, false)};
  }
  const std::vector<QueryCharacter> chars = query_characters(text, breaks);
  const Stretch stretch = best_stretch(chars);
  exact = stretch.first == 0 && stretch.last == chars.size();
  if (stretch.bytes < (exact ? 2U : 3U)) return {};
  std::vector<LiteralScan> scans;
  for (const std::string& s : stretch_strings(chars, stretch)) scans.emplace_back(s, true);
  return scans;
}

// How often a byte turns up in the notes' text, in parts per ten thousand of
// their bytes, with ASCII letters of either case counted together: the
// letter frequencies of English prose, spaces and punctuation of Markdown.
// Bytes not listed are taken as rare.
constexpr double byte_share(unsigned char c) {
  constexpr std::string_view LETTERS = "etaoinsrhldcumwfgypbvkxjqz";
  constexpr unsigned short LETTER_SHARE[] = {1000, 740, 660, 620, 570, 560, 500, 480, 450, 330, 320, 220, 220,
                                             200,  170, 170, 160, 160, 150, 120, 80,  60,  12,  10,  8,   6};
  if (c == ' ') return 0.15;
  if (c >= 0x80) return 0.01;
  if (c >= '0' && c <= '9') return 0.004;
  const std::size_t letter = LETTERS.find(static_cast<char>(c | 0x20));
  if (((c | 0x20) >= 'a' && (c | 0x20) <= 'z') && letter != std::string_view::npos)
    return LETTER_SHARE[letter] / 10000.0;
  if (std::string_view(".,-*#`()[]\"/_:").find(static_cast<char>(c)) != std::string_view::npos) return 0.008;
  return 0.0015;
}

// The share of the lines of a note that are likely to hold `run` (scanned
// for with ASCII letters folded), for lines of a typical length.
double line_share(std::string_view run) {
  constexpr double LINE = 60;
  double share = LINE;
  for (const char c : run) share *= byte_share(static_cast<unsigned char>(c));
  return std::min(share, 1.0);
}

// The literals of a regular expression of which every match holds one, as
// RE2's prefilter finds them: it expands small classes, case variants and
// alternations into sets of strings, and describes the pattern as a formula
// of which strings a matching text holds. The strings are in lower case, for
// text in lower case, so each is scanned for with ASCII letters folded, cut
// to its longest run without a byte that `breaks` a folded literal (the
// prefilter also writes the Kelvin sign and the long s as "k" and "s"). A
// string whose run is shorter than three bytes counts as present everywhere
// unless it is rare in text (a "q", a "{"): lines are then found by it, which
// pays where RE2's automaton is slow for the pattern, and costs little
// where it is not. The scan needs a set of strings of which every match
// holds one: all of them, when the formula is false for a text without any,
// and then fewer, the most common dropped first, as long as it stays so.
// Nothing when there is no such set, or when it has more literals than
// scanning for them separately is worth.
std::vector<LiteralScan> regex_literals(const std::string& pattern, const re2::RE2::Options& options, Breaks breaks) {
  constexpr std::size_t MIN_RUN = 3;
  constexpr double RARE = 0.1;
  re2::FilteredRE2 filter(1);
  int id = 0;
  if (filter.Add(pattern, options, &id) != re2::RE2::NoError) return {};
  std::vector<std::string> atoms;
  filter.Compile(&atoms);
  std::vector<int> assumed;  // strings taken as present in every text
  std::vector<int> candidates;
  std::vector<std::string_view> runs(atoms.size());
  std::vector<double> shares(atoms.size());
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    runs[i] = longest_run(atoms[i], breaks);
    shares[i] = line_share(runs[i]);
    const bool kept = runs[i].size() >= MIN_RUN || (!runs[i].empty() && shares[i] <= RARE);
    (kept ? candidates : assumed).push_back(static_cast<int>(i));
  }
  std::vector<int> potential;
  auto may_match = [&](const std::vector<int>& present) {
    filter.AllPotentials(present, &potential);
    return !potential.empty();
  };
  if (may_match(assumed)) return {};
  // Short runs first, the most common of them first; then by length.
  auto order = [&](int a, int b) {
    const bool short_a = runs[a].size() < MIN_RUN;
    const bool short_b = runs[b].size() < MIN_RUN;
    if (short_a != short_b) return short_a;
    if (short_a) return shares[a] > shares[b];
    return runs[a].size() < runs[b].size();
  };
  std::stable_sort(candidates.begin(), candidates.end(), order);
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

// The most bytes a match of a pattern can span, read from its text in RE2's
// syntax, when that is at most REACH_LIMIT; nothing when a repetition has no
// upper bound, or when the pattern holds what this reading does not know.
// Each character counts as four bytes, the longest a character can have:
// a case-insensitive letter may match a longer one.
constexpr std::size_t REACH_LIMIT = std::size_t{64} << 10;
constexpr std::size_t CHARACTER = 4;

class Reach {
 public:
  explicit Reach(std::string_view pattern) : p_(pattern) {}

  std::optional<std::size_t> of_pattern() {
    const std::optional<std::size_t> reach = alternation();
    if (!reach || i_ != p_.size()) return std::nullopt;
    return reach;
  }

 private:
  static std::optional<std::size_t> bounded(std::size_t n) {
    return n <= REACH_LIMIT ? std::optional<std::size_t>(n) : std::nullopt;
  }
  bool at(char c) const { return i_ < p_.size() && p_[i_] == c; }
  bool eat(char c) {
    if (!at(c)) return false;
    ++i_;
    return true;
  }
  // Past one UTF-8 character.
  void skip_character() {
    ++i_;
    while (i_ < p_.size() && (static_cast<unsigned char>(p_[i_]) & 0xC0) == 0x80) ++i_;
  }
  // Past the closing `close` of a braced escape such as \x{41} or \p{Greek}.
  bool skip_braces() {
    const std::size_t close = p_.find('}', i_);
    if (close == std::string_view::npos) return false;
    i_ = close + 1;
    return true;
  }
  std::optional<std::size_t> number() {
    std::size_t n = 0;
    const std::size_t from = i_;
    while (i_ < p_.size() && p_[i_] >= '0' && p_[i_] <= '9') {
      n = std::min(n * 10 + static_cast<std::size_t>(p_[i_++] - '0'), REACH_LIMIT + 1);
    }
    if (i_ == from) return std::nullopt;
    return n;
  }

  std::optional<std::size_t> alternation() {
    std::size_t most = 0;
    do {
      const std::optional<std::size_t> branch = concatenation();
      if (!branch) return std::nullopt;
      most = std::max(most, *branch);
    } while (eat('|'));
    return most;
  }

  std::optional<std::size_t> concatenation() {
    std::size_t sum = 0;
    while (i_ < p_.size() && !at('|') && !at(')')) {
      const std::optional<std::size_t> one = atom();
      if (!one) return std::nullopt;
      const std::optional<std::size_t> times = repetition();
      if (!times || (*times != 0 && *one > REACH_LIMIT / *times)) return std::nullopt;
      sum += *one * *times;
      if (sum > REACH_LIMIT) return std::nullopt;
    }
    return sum;
  }

  // The most times the atom before may repeat; a "{" that starts no
  // repetition is a literal, left for the next atom.
  std::optional<std::size_t> repetition() {
    std::size_t times = 1;
    for (;;) {
      if (eat('*') || eat('+')) return std::nullopt;
      if (eat('?')) continue;
      if (!at('{')) return times;
      const std::size_t mark = i_++;
      const std::optional<std::size_t> low = number();
      std::optional<std::size_t> high = low;
      if (low && eat(',')) {
        if (at('}')) return std::nullopt;
        high = number();
      }
      if (!low || !high || !eat('}')) {
        i_ = mark;
        return times;
      }
      if (*high != 0 && times > REACH_LIMIT / *high) return std::nullopt;
      times *= *high;
    }
  }

  std::optional<std::size_t> atom() {
    const char c = p_[i_];
    if (c == '(') return group();
    if (c == '[') return character_class();
    if (c == '\\') return escape();
    if (c == '^' || c == '$') {
      ++i_;
      return 0;
    }
    skip_character();
    return CHARACTER;
  }

  std::optional<std::size_t> group() {
    ++i_;
    if (eat('?')) {
      if (eat('P') || at('<')) {
        if (!eat('<')) return std::nullopt;
        const std::size_t close = p_.find('>', i_);
        if (close == std::string_view::npos) return std::nullopt;
        i_ = close + 1;
      } else {
        while (i_ < p_.size() && std::string_view("imsU-").find(p_[i_]) != std::string_view::npos) ++i_;
        if (eat(')')) return 0;  // flags for what follows
        if (!eat(':')) return std::nullopt;
      }
    }
    const std::optional<std::size_t> inside = alternation();
    if (!inside || !eat(')')) return std::nullopt;
    return inside;
  }

  std::optional<std::size_t> character_class() {
    ++i_;
    eat('^');
    if (at(']')) ++i_;
    while (i_ < p_.size() && !at(']')) {
      if (p_.substr(i_, 2) == "[:") {
        const std::size_t close = p_.find(":]", i_ + 2);
        if (close == std::string_view::npos) return std::nullopt;
        i_ = close + 2;
      } else if (at('\\')) {
        if (p_.substr(i_, 2) == "\\Q" || !escape()) return std::nullopt;
      } else {
        skip_character();
      }
    }
    if (!eat(']')) return std::nullopt;
    return CHARACTER;
  }

  std::optional<std::size_t> escape() {
    ++i_;
    if (i_ >= p_.size()) return std::nullopt;
    const char c = p_[i_++];
    if (std::string_view("bBAz").find(c) != std::string_view::npos) return 0;
    if (c == 'Q') {
      const std::size_t end = std::min(p_.find("\\E", i_), p_.size());
      std::size_t characters = 0;
      for (std::size_t k = i_; k < end; ++k) characters += (static_cast<unsigned char>(p_[k]) & 0xC0) != 0x80;
      i_ = std::min(end + 2, p_.size());
      return bounded(characters * CHARACTER);
    }
    if ((c == 'p' || c == 'P' || c == 'x') && at('{')) {
      if (!skip_braces()) return std::nullopt;
    } else if (c == 'p' || c == 'P') {
      skip_character();
    } else if (c == 'x') {
      i_ = std::min(i_ + 2, p_.size());
    } else if (c >= '0' && c <= '7') {
      for (int k = 0; k < 2 && i_ < p_.size() && p_[i_] >= '0' && p_[i_] <= '7'; ++k) ++i_;
    } else {
      --i_;
      skip_character();
    }
    return CHARACTER;
  }

  std::string_view p_;
  std::size_t i_ = 0;
};

// Programs of more instructions than this make RE2's automaton slow to
// build for lines it has not seen (each new line brings states of its own);
// a line of text that holds a literal is then confirmed by RE2's
// backtracking engine instead, asked for an anchored match of the pattern
// after any bytes.
constexpr std::size_t LARGE_PROGRAM = 150;
constexpr std::size_t SHORT_LINE = 2048;

// Whether a pattern may look past the line it matches in (at the text's start
// or end, or with "^" and "$" as the text's edges): then a line is matched
// only within the whole text.
bool needs_text_context(std::string_view pattern) {
  if (pattern.find("\\A") != std::string_view::npos || pattern.find("\\z") != std::string_view::npos) return true;
  for (std::size_t at = pattern.find("(?"); at != std::string_view::npos; at = pattern.find("(?", at + 1)) {
    const std::size_t flags_end = pattern.find_first_not_of("imsU", at + 2);
    if (flags_end != std::string_view::npos && pattern[flags_end] == '-') return true;
  }
  return false;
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

constexpr bool is_ascii_word(unsigned char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_';
}

}  // namespace

SearchPattern::SearchPattern(std::string pattern, bool case_sensitive, bool whole_word)
    : pattern_(std::move(pattern)),
      case_sensitive_(case_sensitive),
      whole_word_(whole_word),
      re_(std::make_unique<re2::RE2>(pattern_, regex_options(case_sensitive))),
      program_size_(static_cast<std::size_t>(std::max(re_->ProgramSize(), 1))),
      span_(span_for(program_size_)),
      reach_(Reach(pattern_).of_pattern()) {
  if (whole_word_) not_word_ = std::make_unique<re2::RE2>(NOT_WORD, regex_options(true));
  if (program_size_ > LARGE_PROGRAM && !needs_text_context(pattern_)) {
    line_re_ = std::make_unique<re2::RE2>("(?s:\\C*?)(" + pattern_ + ")", regex_options(case_sensitive));
    if (!line_re_->ok()) line_re_.reset();
  }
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
    const re2::RE2 bare(body, regex_options(query.case_sensitive));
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
      scans.literals = query.regex ? regex_literals(pattern.pattern_, regex_options(query.case_sensitive), breaks)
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
  JsonHits sink(out);
  Progress at;
  at.folds = folds;
  (void)scan(text, at, sink, budget);
  return sink.count();
}

class SearchPattern::Turn {
 public:
  Turn(const SearchBudget& budget, std::chrono::steady_clock::time_point end) : budget_(budget), end_(end) {}

  // Whether the search's budget is spent (its stop or its deadline), the
  // turn's own end aside.
  bool spent() const { return budget_.spent(); }

  // How the scan ends here, or nothing to go on.
  std::optional<ScanEnd> over() {
    const auto now = std::chrono::steady_clock::now();
    if (budget_.spent_at(now)) return ScanEnd::spent;
    if (std::exchange(first_, false)) return std::nullopt;
    if (now >= end_) return ScanEnd::paused;
    return std::nullopt;
  }

 private:
  const SearchBudget& budget_;
  std::chrono::steady_clock::time_point end_;
  bool first_ = true;
};

SearchPattern::ScanEnd SearchPattern::scan(std::string_view text, Progress& at, HitSink& sink,
                                           const SearchBudget& budget,
                                           std::chrono::steady_clock::time_point turn_end) const {
  const Scans* scans = &any_text_;
  if (ascii_differs_) {
    if (at.folds == FoldsOntoAscii::unknown) {
      at.folds = folds_onto_ascii(text) ? FoldsOntoAscii::yes : FoldsOntoAscii::no;
    }
    if (at.folds == FoldsOntoAscii::no) scans = &ascii_folding_;
  }
  Turn turn(budget, turn_end);
  return scans->literals.empty() ? scan_regex(text, at, sink, turn) : scan_literals(text, at, sink, turn, *scans);
}

namespace {

// The next occurrence of any of a pattern's literals at or after an offset,
// found a window at a time. Each literal's last find is kept while it still
// tells: an occurrence not yet passed, or none in a window that covers the
// one asked about.
class LiteralFinds {
 public:
  explicit LiteralFinds(const std::vector<LiteralScan>& literals) : literals_(literals) {}

  struct Found {
    std::size_t at = std::string_view::npos;
    std::size_t length = 0;
  };

  // The first occurrence that starts in [from, limit) of `text`, or npos.
  Found first(std::string_view text, std::size_t from, std::size_t limit) {
    Found best;
    for (std::size_t k = 0; k < literals_.size(); ++k) {
      Next& f = next_[k];
      const std::size_t length = literals_[k].needle().size();
      const bool known = f.from <= from && (f.at == std::string_view::npos ? f.limit >= limit : f.at >= from);
      if (!known) f = {literals_[k].find(text.substr(0, std::min(text.size(), limit + length - 1)), from), from, limit};
      if (f.at < best.at) best = {f.at, length};
    }
    return best;
  }

 private:
  // The next occurrence of a literal found in [from, limit) of the last scan
  // for it, or npos.
  struct Next {
    std::size_t at = std::string_view::npos;
    std::size_t from = 0;
    std::size_t limit = 0;
  };
  const std::vector<LiteralScan>& literals_;
  Next next_[MAX_SCANS];
};

// Moves `at` on to the start of the line after the one that ends at
// `line_end`, or to the text's end.
void next_line(SearchPattern::Progress& at, std::size_t line_end, std::size_t size) {
  if (line_end >= size) {
    at.from = size;
    return;
  }
  at.line_start = line_end + 1;
  ++at.line;
  at.from = at.line_start;
}

// Where the window of the text from `from` (a line start) ends: at the end
// of its last whole line within `window` bytes, so that "$" and word
// boundaries at its end see the real next byte, and no match is cut (none
// spans a line feed); or, when the line at `from` is longer than that, at
// that line's end.
std::size_t window_end_from(std::string_view text, std::size_t from, std::size_t window) {
  if (text.size() - from <= window) return text.size();
  const char* base = text.data();
  const void* last = memrchr(base + from, '\n', window);
  if (last != nullptr) return static_cast<std::size_t>(static_cast<const char*>(last) - base);
  const void* nl = std::memchr(base + from + window, '\n', text.size() - from - window);
  return nl == nullptr ? text.size() : static_cast<std::size_t>(static_cast<const char*>(nl) - base);
}

std::size_t line_end_from(std::string_view text, std::size_t from) {
  const void* nl = std::memchr(text.data() + from, '\n', text.size() - from);
  return nl == nullptr ? text.size() : static_cast<std::size_t>(static_cast<const char*>(nl) - text.data());
}

}  // namespace

// The first match of the part [from, line_end) of a line (no match of the
// line starts before `from`). When the pattern's matches span at most
// `reach_` bytes, a long line is searched in pieces: RE2 looks at `span_`
// bytes and the reach after them, and a match found there counts when it
// starts within the piece (it then lies wholly in what RE2 saw, so RE2
// chose it as on the whole line); the turn is looked at between pieces.
// Otherwise the line is one call, made in a helper process when it could
// run long (see match_in_helper). False with `over` set when the turn ended,
// `from` then being where the search goes on.
bool SearchPattern::search_line(std::string_view text, std::size_t& from, std::size_t line_end, Turn& turn,
                                std::optional<ScanEnd>& over, std::string_view& match) const {
  const int groups = whole_word_ ? 2 : 1;
  const re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece found[2];
  if (!reach_) {
    if (const std::optional<bool> matched = match_in_helper(text, from, line_end, turn, over, match)) return *matched;
  }
  for (;;) {
    const bool piece = reach_ && line_end - from > span_ + *reach_;
    const std::size_t end = piece ? from + span_ + *reach_ : line_end;
    if (re_->Match(whole, from, end, re2::RE2::UNANCHORED, found, groups)) {
      const auto start = static_cast<std::size_t>(found[0].data() - text.data());
      match = std::string_view(found[groups - 1].data(), found[groups - 1].size());
      if (!piece || start < from + span_) return true;
    }
    if (!piece) return false;
    from += span_;
    over = turn.over();
    if (over) return false;
  }
}

// The first match in [from, end) of `text`, found by a helper process that
// the search's stop or deadline ends (headless/line_match.hpp) when RE2
// could take long over so much text: nothing when it is not wanted or no
// helper could answer, and RE2 is to run here. False with `over` set when
// the search stopped.
std::optional<bool> SearchPattern::match_in_helper(std::string_view text, std::size_t from, std::size_t end, Turn& turn,
                                                   std::optional<ScanEnd>& over, std::string_view& match) const {
  LineMatchHelper& helper = LineMatchHelper::shared();
  if (!helper.wanted(static_cast<std::uint64_t>(end - from) * program_size_)) return std::nullopt;
  LineMatchSpan span;
  const auto stopped = [&turn] { return turn.spent(); };
  switch (helper.match(pattern_, case_sensitive_, whole_word_ ? 2 : 1, text, from, end, stopped, span)) {
    case LineMatchHelper::Outcome::matched:
      match = text.substr(span.start, span.size);
      return true;
    case LineMatchHelper::Outcome::none:
      return false;
    case LineMatchHelper::Outcome::stopped:
      over = ScanEnd::spent;
      return false;
    case LineMatchHelper::Outcome::failed:
      break;
  }
  return std::nullopt;
}

// Whether the line of `hit` (its content and start already set) matches,
// given an occurrence of a literal at `found` (an offset in `text`): the
// occurrence itself is the match of an exact literal when the word
// boundaries hold, and RE2 confirms the line otherwise, from where a match
// holding the occurrence could start. `further` when another occurrence
// later in the line may yet stand whole; `stopped` when the turn ended
// inside a long line (`found` is then where the scan goes on).
SearchPattern::LineMatch SearchPattern::match_line(std::string_view text, std::size_t& found, std::size_t length,
                                                   bool exact, Hit& hit, Turn& turn,
                                                   std::optional<ScanEnd>& over) const {
  if (exact) {
    hit.start = found - hit.line_start;
    hit.end = hit.start + length;
    if (!whole_word_ || word_boundaries(hit.content, hit.start, hit.end)) return LineMatch::hit;
    return hit.start + 1 + length <= hit.content.size() ? LineMatch::further : LineMatch::miss;
  }
  std::string_view match;
  if (line_re_ && hit.content.size() <= SHORT_LINE) {
    const re2::StringPiece line(hit.content.data(), hit.content.size());
    re2::StringPiece groups[3];
    const int group = whole_word_ ? 2 : 1;
    if (!line_re_->Match(line, 0, line.size(), re2::RE2::ANCHOR_START, groups, group + 1)) return LineMatch::miss;
    match = std::string_view(groups[group].data(), groups[group].size());
    hit.start = static_cast<std::size_t>(match.data() - hit.content.data());
    hit.end = std::min(hit.start + match.size(), hit.content.size());
    return LineMatch::hit;
  }
  const std::size_t line_end = hit.line_start + hit.content.size();
  std::size_t from = reach_ && found - hit.line_start > *reach_ ? found - *reach_ : hit.line_start;
  if (!search_line(text, from, line_end, turn, over, match)) {
    found = from;
    return over ? LineMatch::stopped : LineMatch::miss;
  }
  hit.start = static_cast<std::size_t>(match.data() - text.data()) - hit.line_start;
  hit.end = std::min(hit.start + match.size(), hit.content.size());
  return LineMatch::hit;
}

// Only the lines that hold a literal are looked at: the first occurrence in
// each is tried (see match_line), and the next one in the same line when it
// does not stand whole.
SearchPattern::ScanEnd SearchPattern::scan_literals(std::string_view text, Progress& at, HitSink& sink, Turn& turn,
                                                    const Scans& scans) const {
  const std::size_t size = text.size();
  LiteralFinds finds(scans.literals);
  std::size_t look = at.from;  // where the turn is looked at next: once per window, not on every line
  while (at.from < size) {
    if (at.from >= look) {
      if (const std::optional<ScanEnd> end = turn.over()) return *end;
      look = at.from + WINDOW;
    }
    const std::size_t limit = std::min(size, at.from + WINDOW);
    const LiteralFinds::Found found = finds.first(text, at.from, limit);
    if (found.at == std::string_view::npos) {
      at.from = limit;
      continue;
    }
    Hit hit;
    hit.text = text;
    const std::size_t line_end = locate_line(text, found.at, at.line_start, at.line);
    hit.line = at.line;
    hit.line_start = at.line_start;
    hit.content = text.substr(at.line_start, line_end - at.line_start);
    std::size_t where = found.at;
    std::optional<ScanEnd> over;
    const LineMatch match = match_line(text, where, found.length, scans.exact, hit, turn, over);
    if (match == LineMatch::stopped) {
      at.from = where;
      return *over;
    }
    if (match == LineMatch::further) {
      at.from = found.at + 1;
      continue;
    }
    next_line(at, line_end, size);
    if (match == LineMatch::hit && !sink.take(hit)) return ScanEnd::full;
  }
  return ScanEnd::done;
}

// RE2 over windows of whole lines; a line longer than a window on its own
// (see search_line). `at.from` is a line start, or a point inside a long
// line where its search goes on; `at.line_start` is the start of line
// `at.line`.
// The first match in the window of lines at `at.from`, or in the long line
// there: `found` with the match, `none` with `at` moved past the window
// (beyond the text's end after its last one), `over` when the turn ended
// inside a long line.
SearchPattern::Step SearchPattern::regex_step(std::string_view text, Progress& at, Turn& turn,
                                              std::optional<ScanEnd>& over, std::string_view& match) const {
  const std::size_t size = text.size();
  const bool inside = at.from > at.line_start;
  const std::size_t window_end = inside ? line_end_from(text, at.from) : window_end_from(text, at.from, span_);
  bool matched = false;
  if (inside || window_end - at.from > span_) {
    matched = search_line(text, at.from, window_end, turn, over, match);
    if (over) return Step::over;
  } else {
    const int groups = whole_word_ ? 2 : 1;
    re2::StringPiece found[2];
    matched = re_->Match(re2::StringPiece(text.data(), size), at.from, window_end, re2::RE2::UNANCHORED, found, groups);
    if (matched) match = std::string_view(found[groups - 1].data(), found[groups - 1].size());
  }
  if (matched) return Step::found;
  if (window_end >= size) {
    at.from = size + 1;
  } else {
    at.line += static_cast<std::size_t>(std::count(text.data() + at.from, text.data() + window_end + 1, '\n'));
    at.from = at.line_start = window_end + 1;
  }
  return Step::none;
}

SearchPattern::ScanEnd SearchPattern::scan_regex(std::string_view text, Progress& at, HitSink& sink, Turn& turn) const {
  const char* base = text.data();
  const std::size_t size = text.size();
  std::size_t look = at.from;  // where the turn is looked at next
  while (at.from <= size) {
    if (at.from >= look) {
      if (const std::optional<ScanEnd> end = turn.over()) return *end;
      look = at.from + WINDOW;
    }
    std::optional<ScanEnd> over;
    std::string_view match;
    const Step step = regex_step(text, at, turn, over, match);
    if (step == Step::over) return *over;
    if (step == Step::none) continue;
    const auto start = static_cast<std::size_t>(match.data() - base);
    // An empty match after the final line feed is not on any line.
    if (start == size && size > 0 && base[size - 1] == '\n') break;
    // Count the lines skipped between `at.from` and the line of the match.
    Hit hit;
    hit.text = text;
    hit.line_start = at.line_start;
    const std::size_t line_end = locate_line(text, start, hit.line_start, at.line);
    hit.line = at.line;
    hit.content = text.substr(hit.line_start, line_end - hit.line_start);
    hit.start = start - hit.line_start;
    hit.end = std::min(hit.start + match.size(), hit.content.size());
    if (!sink.take(hit)) return ScanEnd::full;
    if (line_end >= size) break;
    at.from = at.line_start = line_end + 1;
    ++at.line;
  }
  at.from = size + 1;
  return ScanEnd::done;
}

namespace {

// Notes are handed out in batches of this many: the pieces of a search.
constexpr std::size_t BATCH = 16;

// A note at least twice this large is searched in parts of about this size
// (whole lines), each a piece of its own, so that every thread of the search
// takes part in it.
constexpr std::size_t PART = std::size_t{1} << 20;

// How long one turn of a search's piece runs before the shared threads go
// on with another search's (looked at between notes and windows of a note).
constexpr std::chrono::milliseconds TURN{4};

struct Item {
  const Vault* vault;
  std::string path;
};

// A large note searched in parts: its text, kept while a part of it is
// searched.
struct PartedNote {
  NoteText note;
  std::optional<std::string> live;
  std::string_view text;
  std::optional<bool> folds;  // for the whole text, when the cache knows
  const Item* item = nullptr;
  std::size_t parts = 0;
};

// The first line start at or after `at` in `text`, or its end.
std::size_t line_start_from(std::string_view text, std::size_t at) {
  if (at == 0 || at >= text.size()) return std::min(at, text.size());
  if (text[at - 1] == '\n') return at;
  const void* nl = std::memchr(text.data() + at, '\n', text.size() - at);
  return nl == nullptr ? text.size() : static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
}

// The line feeds of `text`: sixteen bytes at a time, their matches summed
// in bytes for up to 255 rounds and then into the total.
std::size_t count_line_feeds(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  std::size_t count = 0;
#if defined(__SSE2__)
  const __m128i nl = _mm_set1_epi8('\n');
  while (end - p >= 16) {
    const std::size_t rounds = std::min<std::size_t>(255, static_cast<std::size_t>(end - p) / 16);
    __m128i sums = _mm_setzero_si128();
    for (std::size_t i = 0; i < rounds; ++i, p += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      sums = _mm_sub_epi8(sums, _mm_cmpeq_epi8(bytes, nl));
    }
    const __m128i wide = _mm_sad_epu8(sums, _mm_setzero_si128());
    count += static_cast<std::size_t>(_mm_cvtsi128_si64(wide)) +
             static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(wide, wide)));
  }
#endif
  return count + static_cast<std::size_t>(std::count(p, end, '\n'));
}

// A piece's work part-way through, at `place` among the pieces of batch
// `batch`: a batch's notes from `next` to `end` (the next to open and, while
// one is open, its text and where its scan stands), or the part `part` of a
// parted note, from `part_begin` to the end of `text`.
struct Work {
  std::size_t batch = 0;
  std::size_t place = 0;
  std::size_t next = 0;
  std::size_t end = 0;
  bool in_note = false;
  NoteText note;
  std::optional<std::string> live;
  std::shared_ptr<PartedNote> parted;
  std::size_t part = 0;
  std::size_t part_begin = 0;
  bool begun = false;
  std::string_view text;
  SearchPattern::Progress at;
  PieceHits printer;
};

using Turn = SearchThreads::Turn;
using ScanEnd = SearchPattern::ScanEnd;
using Folds = SearchPattern::FoldsOntoAscii;

Folds folds_of(std::optional<bool> folds) {
  if (!folds) return Folds::unknown;
  return *folds ? Folds::yes : Folds::no;
}

// The search of a list of notes as a job of the shared threads: a piece is
// a batch of notes, which pauses between notes or inside one when its turn
// is over and goes on where it stood in its next turn; a large note it
// opens is searched in parts, added as pieces with the rest of the batch
// after them. The pieces go into the reply in their order, whichever thread
// finished them; once it holds its page (and a hit after it), no piece is
// given out any more and the turns that run end.
class NoteSearch final : public SearchThreads::Job {
 public:
  NoteSearch(const std::vector<Item>& items, const SearchPattern& pattern, const BufferLookup& buffers,
             const SearchLimits& limits, const SearchPage& page, std::chrono::steady_clock::time_point deadline)
      : Job((items.size() + BATCH - 1) / BATCH, std::max(limits.threads, 1U)),
        items_(items),
        pattern_(pattern),
        buffers_(buffers),
        limits_(limits),
        page_(page),
        budget_(deadline, halt_.get_token()),
        works_((items.size() + BATCH - 1) / BATCH),
        copies_(std::max(limits.threads, 1U)),
        spare_(std::max(limits.threads, 1U)),
        deferred_(CacheFill::shared().running() ? items.size() : 0) {
    reply_.set_page(page.offset, page.limit);
  }

  SearchThreads::Turn run(std::size_t piece, unsigned slot) override {
    if (halted()) return Turn::stop;
    std::unique_ptr<Work> work = claim(piece);
    if (!work) work = fresh_batch(piece, slot);
    const SearchPattern& pattern = pattern_for(slot);
    const Turn turn = work->parted ? go_on_part(*work, pattern) : go_on_batch(work, pattern);
    if (!work) return turn;  // it goes on as a piece added after the parts of its note
    if (turn == Turn::again) {
      const std::lock_guard lock(works_mutex_);
      works_[piece] = std::move(work);
    } else {
      work->parted.reset();
      spare_[slot] = std::move(work);
    }
    return turn;
  }

  // The request's stop ends the search too.
  void stop() { halt_.request_stop(); }
  bool complete() const { return enough_.load(); }
  bool given_up() const { return given_up_.load(); }
  const SearchBudget& budget() const { return budget_; }
  bool more() const { return reply_.more(); }
  ArrayReply take_reply() { return reply_.take(); }

  // Hands the notes this search read without keeping to the cache fill,
  // each vault's in one batch; the items' paths are moved out.
  void queue_deferred(std::vector<Item>& items) const {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < deferred_.size(); ++i) {
      if (deferred_[i] != 0) paths.push_back(std::move(items[i].path));
      const bool vault_ends = i + 1 == items.size() || items[i + 1].vault != items[i].vault;
      if (vault_ends && !paths.empty()) {
        (void)CacheFill::shared().queue(*items[i].vault, std::move(paths), limits_.max_note_bytes);
        paths.clear();
      }
    }
  }

 private:
  bool halted() const { return given_up_.load(std::memory_order_relaxed) || enough_.load(std::memory_order_relaxed); }

  std::unique_ptr<Work> claim(std::size_t piece) {
    const std::lock_guard lock(works_mutex_);
    return std::move(works_[piece]);
  }

  // The slot's own copy of the pattern, made on its first use.
  const SearchPattern& pattern_for(unsigned slot) {
    if (slot == 0) return pattern_;
    std::optional<SearchPattern>& copy = copies_[slot];
    if (!copy) copy.emplace(pattern_.clone());
    return *copy;
  }

  // A work on the buffers that the slot's last one left.
  std::unique_ptr<Work> fresh_work(unsigned slot) {
    std::unique_ptr<Work> work = std::move(spare_[slot]);
    if (!work) work = std::make_unique<Work>();
    work->printer.clear();
    work->printer.configure(page_.context, reply_limit());
    work->in_note = false;
    work->begun = false;
    return work;
  }

  std::unique_ptr<Work> fresh_batch(std::size_t piece, unsigned slot) {
    std::unique_ptr<Work> work = fresh_work(slot);
    work->batch = piece;
    work->place = 0;
    work->next = piece * BATCH;
    work->end = std::min(items_.size(), work->next + BATCH);
    return work;
  }

  // The most hits one piece needs: the page and one after it.
  std::uint64_t reply_limit() const {
    const std::uint64_t end = page_.limit > UINT64_MAX - page_.offset ? UINT64_MAX : page_.offset + page_.limit;
    return end == UINT64_MAX ? UINT64_MAX : end + 1;
  }

  Turn give_up() {
    if (!enough_.load()) given_up_.store(true, std::memory_order_relaxed);
    return Turn::stop;
  }

  // Hands the piece's hits to the reply; the whole search is over once the
  // reply needs no more.
  Turn finish(Work& work, bool last) {
    if (!reply_.commit(work.batch, work.place, last, work.printer)) return Turn::done;
    enough_.store(true);
    halt_.request_stop();
    return Turn::stop;
  }

  // Searches the batch's notes from where it stands until they are all
  // done, the turn is over or it opens a large note (then `work` goes on as
  // a piece of its own).
  Turn go_on_batch(std::unique_ptr<Work>& work, const SearchPattern& pattern) {
    Work& batch = *work;
    const auto turn_end = std::chrono::steady_clock::now() + TURN;
    bool first = true;
    for (;;) {
      if (const std::optional<Turn> ended = open_next(work, first, turn_end)) return *ended;
      const ScanEnd end = scan(pattern, batch, turn_end);
      if (end == ScanEnd::paused) return Turn::again;
      if (end == ScanEnd::spent) return give_up();
      close(batch);
      // The piece's own hits fill the page: the rest of the batch is not needed.
      if (end == ScanEnd::full) return finish(batch, true);
    }
  }

  // Opens the batch's next note that can be read, unless one is open: how
  // the turn ends when none is left, the turn is over (after its first
  // note) or the note is large.
  std::optional<Turn> open_next(std::unique_ptr<Work>& work, bool& first,
                                std::chrono::steady_clock::time_point turn_end) {
    Work& batch = *work;
    while (!batch.in_note) {
      if (batch.next == batch.end) return finish(batch, true);
      const auto now = std::chrono::steady_clock::now();
      if (halted() || budget_.spent_at(now)) return give_up();
      if (!std::exchange(first, false) && now >= turn_end) return Turn::again;
      const std::size_t index = batch.next++;
      const Item& item = items_[index];
      if (open(batch, index) && batch.text.size() >= 2 * PART) return part(work, item);
    }
    return std::nullopt;
  }

  // Hands the batch's notes so far to the reply, then adds the parts of the
  // large note it has open and, after them, the batch's rest as pieces.
  Turn part(std::unique_ptr<Work>& work, const Item& item) {
    Work& batch = *work;
    batch.printer.end();  // takes back the head that open wrote: the parts write their own
    if (finish(batch, false) == Turn::stop) return Turn::stop;
    auto parted = std::make_shared<PartedNote>();
    parted->folds = batch.live ? std::nullopt : batch.note.folds_onto_ascii();
    parted->note = std::move(batch.note);
    parted->live = std::move(batch.live);
    parted->text = batch.text;  // the moved storage: never small enough to live inside the string
    parted->item = &item;
    parted->parts = batch.text.size() / PART;
    batch.in_note = false;
    batch.text = {};
    batch.live.reset();
    std::vector<std::unique_ptr<Work>> new_pieces;
    for (std::size_t k = 0; k < parted->parts; ++k) {
      std::unique_ptr<Work> piece = std::make_unique<Work>();
      piece->printer.configure(page_.context, reply_limit());
      piece->batch = batch.batch;
      piece->place = batch.place + 1 + k;
      piece->parted = parted;
      piece->part = k;
      new_pieces.push_back(std::move(piece));
    }
    batch.place += 1 + parted->parts;
    new_pieces.push_back(std::move(work));
    // Every piece is numbered here, so the works are in place before the
    // pieces are given out under the numbers that `add` gives them.
    const std::lock_guard lock(works_mutex_);
    const std::size_t first = works_.size();
    works_.resize(first + new_pieces.size());
    for (std::size_t k = 0; k < new_pieces.size(); ++k) works_[first + k] = std::move(new_pieces[k]);
    (void)add(new_pieces.size());
    return Turn::done;
  }

  // One turn's scan of the work's text, counted when asked.
  ScanEnd scan(const SearchPattern& pattern, Work& work, std::chrono::steady_clock::time_point turn_end) {
    const std::size_t from = work.at.from;
    const ScanEnd end = pattern.scan(work.text, work.at, work.printer, budget_, turn_end);
    if (limits_.counts != nullptr) limits_.counts->bytes += std::min(work.at.from, work.text.size()) - from;
    return end;
  }

  // Searches one part of a parted note: from its first line start on, to
  // the next part's. Its lines are counted for the parts after it.
  Turn go_on_part(Work& work, const SearchPattern& pattern) {
    PartedNote& note = *work.parted;
    if (!work.begun && !begin_part(work, note)) return finish(work, false);
    const auto turn_end = std::chrono::steady_clock::now() + TURN;
    const ScanEnd end = scan(pattern, work, turn_end);
    if (end == ScanEnd::paused) return Turn::again;
    if (end == ScanEnd::spent) return give_up();
    work.printer.end();
    if (end != ScanEnd::full && work.part + 1 < note.parts) {
      work.printer.set_lines(count_line_feeds(work.text.substr(work.part_begin)));
    }
    return finish(work, false);
  }

  // Sets the part up for its scan; false when it holds no line (a line
  // longer than a part leaves the parts after it empty).
  bool begin_part(Work& work, const PartedNote& note) {
    using Part = PieceHits::Part;
    const std::size_t size = note.text.size();
    const std::size_t begin = line_start_from(note.text, size / note.parts * work.part);
    const std::size_t end =
        work.part + 1 == note.parts ? size : line_start_from(note.text, size / note.parts * (work.part + 1));
    work.begun = true;
    work.part_begin = begin;
    work.text = note.text.substr(0, end);
    const Part part = work.part == 0 ? Part::first : (work.part + 1 == note.parts ? Part::last : Part::inner);
    work.printer.begin(note.item->vault->id, note.item->path, note.text, part);
    if (begin >= end) {
      work.printer.end();
      return false;
    }
    work.at = {};
    work.at.from = begin;
    work.at.line_start = begin;
    // Whether the lines of the part hold a character that folds onto an
    // ASCII letter tells as much as the whole note for them.
    work.at.folds =
        note.folds ? folds_of(note.folds) : folds_of(folds_onto_ascii(note.text.substr(begin, end - begin)));
    return true;
  }

  // Opens the note of the item at `index` in the batch: its unsaved buffer,
  // or the note read from the disk (left to the cache fill, when it runs,
  // to keep). False when it cannot be read: the note is skipped.
  bool open(Work& batch, std::size_t index) {
    const Item& item = items_[index];
    const SearchLimits& limits = limits_;
    NoteText& note = batch.note;
    std::optional<std::string>& live = batch.live;
    live = buffers_ ? buffers_(*item.vault, item.path) : std::nullopt;
    if (live) {
      normalize_line_breaks(*live);
    } else {
      bool deferred = false;
      const bool read = !load_listed_note(*item.vault, item.path, limits.max_note_bytes, note, limits.stop,
                                          deferred_.empty() ? nullptr : &deferred)
                             .failed();
      if (deferred) deferred_[index] = 1;
      if (!read) return false;
    }
    batch.text = live ? std::string_view(*live) : note.lf_text();
    if (limits.counts != nullptr) ++limits.counts->notes;
    batch.at = {};
    batch.at.folds = live ? Folds::unknown : folds_of(note.folds_onto_ascii());
    batch.printer.begin(item.vault->id, item.path, batch.text);
    batch.in_note = true;
    return true;
  }

  static void close(Work& batch) {
    batch.printer.end();
    batch.in_note = false;
    batch.text = {};
    batch.live.reset();
  }

  const std::vector<Item>& items_;
  const SearchPattern& pattern_;
  const BufferLookup& buffers_;
  const SearchLimits& limits_;
  const SearchPage& page_;
  std::stop_source halt_;
  SearchBudget budget_;
  std::mutex works_mutex_;
  std::vector<std::unique_ptr<Work>> works_;          // each piece's work between its turns
  std::vector<std::optional<SearchPattern>> copies_;  // each slot's pattern but the first's
  std::vector<std::unique_ptr<Work>> spare_;          // each slot's last finished work
  // The items read without keeping, one flag each (none when the cache
  // fill does not run); each is written by the one turn that opens it.
  std::vector<unsigned char> deferred_;
  std::atomic<bool> given_up_{false};
  std::atomic<bool> enough_{false};
  OrderedReply reply_{limits_.memory};
};

}  // namespace

Result<SearchAnswer> search_page(const std::vector<const Vault*>& vaults, const SearchPattern& pattern,
                                 const BufferLookup& buffers, const SearchLimits& limits, const SearchPage& page) {
  const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
  std::vector<Item> items;
  for (const Vault* vault : vaults) {
    for (std::string& path : list_notes(*vault)) items.push_back({vault, std::move(path)});
  }
  NoteSearch search(items, pattern, buffers, limits, page, deadline);
  {
    const std::stop_callback relay(limits.stop, [&search] { search.stop(); });
    SearchThreads::shared().run(search);
  }
  // Whatever the search's end, the notes it read are left to the fill.
  search.queue_deferred(items);
  if (!search.complete() && (search.given_up() || search.budget().spent())) {
    if (limits.stop.stop_requested()) return Error{ErrorCode::unavailable, "the search was cancelled"};
    return Error{ErrorCode::unavailable, "the search took longer than its limit of " + seconds_text(limits.timeout)};
  }
  const bool more = search.more();
  ArrayReply reply = search.take_reply();
  if (reply.spent()) return Error{ErrorCode::unavailable, "the server's memory budget is spent; try again later"};
  return SearchAnswer{std::move(reply), more};
}

Result<ArrayReply> search_json(const std::vector<const Vault*>& vaults, const SearchPattern& pattern,
                               const BufferLookup& buffers, const SearchLimits& limits) {
  auto answer = search_page(vaults, pattern, buffers, limits, {});
  if (answer.failed()) return answer.error();
  return std::move(answer.value().notes);
}

}  // namespace ledrix::headless
