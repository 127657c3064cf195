#include "headless/literal_scan.hpp"

#include <cstring>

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
