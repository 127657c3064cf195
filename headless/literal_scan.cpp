#include "headless/literal_scan.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ledrix::headless {
namespace {

constexpr bool is_ascii_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
constexpr char lower(char c) {
  return is_ascii_letter(static_cast<unsigned char>(c)) ? static_cast<char>(c | 0x20) : c;
}

}  // namespace

namespace {

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Every character that has other cases lies below this (Unicode puts them
// all in the first two planes), each once in UTF-8, one to a line.
constexpr char32_t CASED_END = 0x20000;
const std::string& characters() {
  static const std::string all = [] {
    std::string text;
    for (char32_t c = 1; c < CASED_END; ++c) {
      if (c == '\n' || (c >= 0xD800 && c <= 0xDFFF)) continue;
      append_utf8(text, c);
      text += '\n';
    }
    return text;
  }();
  return all;
}

std::vector<std::string> variants_by_re2(std::string_view utf8) {
  re2::RE2::Options options;
  options.set_case_sensitive(false);
  options.set_log_errors(false);
  const re2::RE2 re("(?m)^" + re2::RE2::QuoteMeta(utf8) + "$", options);
  std::vector<std::string> found;
  if (!re.ok()) return {std::string(utf8)};
  const std::string& text = characters();
  const re2::StringPiece whole(text);
  re2::StringPiece match;
  for (std::size_t from = 0;
       from < text.size() && re.Match(whole, from, text.size(), re2::RE2::UNANCHORED, &match, 1);) {
    std::string variant(match.data(), match.size());
    for (char& c : variant) c = lower(c);
    if (std::find(found.begin(), found.end(), variant) == found.end()) found.push_back(std::move(variant));
    from = static_cast<std::size_t>(match.data() - text.data()) + match.size() + 1;
  }
  if (found.empty()) found.emplace_back(utf8);  // a character past the table: itself
  return found;
}

// The most characters whose variants are kept for later queries.
constexpr std::size_t MAX_KNOWN = 4096;

}  // namespace

std::vector<std::string> case_variants(std::string_view utf8) {
  static std::mutex mutex;
  static std::map<std::string, std::vector<std::string>, std::less<>> known;
  {
    const std::lock_guard lock(mutex);
    if (const auto it = known.find(utf8); it != known.end()) return it->second;
  }
  std::vector<std::string> variants = variants_by_re2(utf8);
  const std::lock_guard lock(mutex);
  if (known.size() < MAX_KNOWN) known.emplace(std::string(utf8), variants);
  return variants;
}

bool folds_onto_ascii(std::string_view text) {
  return text.find("\xE2\x84\xAA") != std::string_view::npos || text.find("\xC5\xBF") != std::string_view::npos;
}

LiteralScan::LiteralScan(std::string_view needle, bool fold) : needle_(needle), fold_(fold) {
  if (fold_) {
    for (char& c : needle_) c = lower(c);
  }
}

bool LiteralScan::same_at(const char* p) const {
  if (!fold_) return std::memcmp(p, needle_.data(), needle_.size()) == 0;
  for (std::size_t i = 0; i < needle_.size(); ++i) {
    if (lower(p[i]) != needle_[i]) return false;
  }
  return true;
}

std::size_t LiteralScan::find(std::string_view text, std::size_t from) const {
  const std::size_t n = needle_.size();
  if (from > text.size() || text.size() - from < n) return std::string_view::npos;
  const char* const base = text.data();
  // The last offset where the needle still fits.
  const std::size_t last = text.size() - n;
  std::size_t i = from;
#if defined(__SSE2__)
  // Sixteen candidate offsets at a time: those whose first and last bytes
  // are the needle's (Muła's method); only those are compared in full.
  // Or-ing 0x20 into a byte maps exactly the two cases of a letter to its
  // lower case, so it is applied only where the needle has a letter.
  const unsigned char first = static_cast<unsigned char>(needle_.front());
  const unsigned char tail = static_cast<unsigned char>(needle_.back());
  const __m128i want_first = _mm_set1_epi8(static_cast<char>(first));
  const __m128i want_last = _mm_set1_epi8(static_cast<char>(tail));
  const __m128i fold_first = _mm_set1_epi8(fold_ && is_ascii_letter(first) ? 0x20 : 0);
  const __m128i fold_last = _mm_set1_epi8(fold_ && is_ascii_letter(tail) ? 0x20 : 0);
  for (; i + 16 <= last + 1; i += 16) {
    const __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i)), fold_first);
    const __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i + n - 1)), fold_last);
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, want_first), _mm_cmpeq_epi8(b, want_last))));
    while (mask != 0) {
      const auto bit = static_cast<unsigned>(__builtin_ctz(mask));
      if (same_at(base + i + bit)) return i + bit;
      mask &= mask - 1;
    }
  }
#endif
  for (; i <= last; ++i) {
    if (same_at(base + i)) return i;
  }
  return std::string_view::npos;
}

}  // namespace ledrix::headless
