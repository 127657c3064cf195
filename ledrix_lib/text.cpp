#include "ledrix_lib/text.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ledrix::text {
namespace {

// What a lead byte of two or more bytes asks of its sequence: its length
// (0 for a byte that leads no sequence) and the range of the byte after it.
struct Lead {
  std::size_t length = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
};

Lead lead_of(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {2};
  if (lead >= 0xE0 && lead <= 0xEF) {
    return {3, static_cast<unsigned char>(lead == 0xE0 ? 0xA0 : 0x80),
            static_cast<unsigned char>(lead == 0xED ? 0x9F : 0xBF)};
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    return {4, static_cast<unsigned char>(lead == 0xF0 ? 0x90 : 0x80),
            static_cast<unsigned char>(lead == 0xF4 ? 0x8F : 0xBF)};
  }
  return {};
}

// Length of the well-formed sequence that starts at `s[i]`, or, when there is
// none, the negated length of its maximal invalid subpart (at least 1).
long sequence_at(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  if (byte(i) < 0x80) return 1;
  const Lead lead = lead_of(byte(i));
  if (lead.length == 0) return -1;
  std::size_t k = 1;
  for (; k < lead.length; ++k) {
    if (i + k >= s.size()) break;
    const unsigned char c = byte(i + k);
    const unsigned char min = k == 1 ? lead.lo : 0x80;
    const unsigned char max = k == 1 ? lead.hi : 0xBF;
    if (c < min || c > max) break;
  }
  if (k == lead.length) return static_cast<long>(lead.length);
  return -static_cast<long>(k);
}

// Decodes the code point of a well-formed sequence of `length` bytes.
std::uint32_t code_point(std::string_view s, std::size_t i, std::size_t length) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (length) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The offset of the first byte at or after `i` that is not ASCII, or the
// size of `s`. ASCII is the bulk of any note, so it is passed over sixteen
// bytes at a time with SSE2, else eight.
std::size_t skip_ascii(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const auto high = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (high != 0) return i + static_cast<std::size_t>(std::countr_zero(high));
  }
#endif
  for (std::uint64_t word = 0; i + 8 <= s.size(); i += 8) {
    std::memcpy(&word, s.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    i = skip_ascii(s, i);
    if (i == s.size()) break;
    const long n = sequence_at(s, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string decode_utf8_lossy(std::string s) {
  if (is_valid_utf8(s)) return s;
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  std::size_t i = 0;
  while (i < s.size()) {
    const long n = sequence_at(s, i);
    if (n > 0) {
      out.append(s, i, static_cast<std::size_t>(n));
      i += static_cast<std::size_t>(n);
    } else {
      out += "\xEF\xBF\xBD";
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

std::string_view trim_leading_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const long n = sequence_at(s, begin);
    if (n <= 0 || !is_white_space(code_point(s, begin, static_cast<std::size_t>(n)))) break;
    begin += static_cast<std::size_t>(n);
  }
  return s.substr(begin);
}

std::string_view trim_white_space(std::string_view s) {
  s = trim_leading_white_space(s);
  // Trailing: step back to the start of each character.
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && is_continuation(static_cast<unsigned char>(s[start]))) --start;
    const long n = sequence_at(s, start);
    if (n <= 0 || static_cast<std::size_t>(n) != end - start || !is_white_space(code_point(s, start, end - start))) {
      break;
    }
    end = start;
  }
  return s.substr(0, end);
}

}  // namespace ledrix::text
