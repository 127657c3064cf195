#pragma once

// Appending JSON text by hand, for the texts that are built on hot paths
// (the server's replies: search results, note contents; the command's write
// body) where a DOM would only add copies. The escaping is the shortest
// form, byte for byte as Boost.JSON writes it: the two-character escapes for
// ", \, \b, \f, \n, \r and \t, \u00xx (lower-case hex) for the other control
// characters, every other byte as is ("/", DEL, U+2028 and U+2029 included).
//
// One escaper serves every writer: the text is taken sixteen bytes at a time
// with SSE2 (else eight, with an exact mask of the bytes to escape), and the
// plain bytes before an escape are copied as whole blocks, so a note with an
// escape every few dozen bytes (line feeds, quotes) costs a few operations
// per block rather than a branch per byte.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ledrix::json_text {

namespace detail {

// What a byte becomes: itself, or its escape (the first `size` bytes).
struct Escape {
  std::array<char, 6> bytes{};
  std::size_t size = 1;
};

constexpr std::array<Escape, 256> make_escapes() {
  std::array<Escape, 256> table{};
  constexpr char HEX[] = "0123456789abcdef";
  for (std::size_t c = 0; c < 256; ++c) table[c].bytes[0] = static_cast<char>(c);
  for (std::size_t c = 0; c < 0x20; ++c) {
    table[c] = Escape{{'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 15]}, 6};
  }
  const auto named = [&](unsigned char c, char name) { table[c] = Escape{{'\\', name}, 2}; };
  named('\b', 'b');
  named('\t', 't');
  named('\n', 'n');
  named('\f', 'f');
  named('\r', 'r');
  named('"', '"');
  named('\\', '\\');
  return table;
}
inline constexpr std::array<Escape, 256> ESCAPES = make_escapes();

inline std::uint64_t load(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

inline constexpr std::uint64_t ONES = 0x0101010101010101ULL;
inline constexpr std::uint64_t HIGHS = ONES * 0x80;

// The high bit of each byte of `word` that must be escaped: one below 0x20,
// '"' or '\'. Exact per byte: no carry crosses from one byte to the next.
inline std::uint64_t escape_mask(std::uint64_t word) {
  constexpr std::uint64_t LOW7 = ONES * 0x7F;
  const auto zero = [](std::uint64_t w) { return ~(((w & LOW7) + LOW7) | w) & HIGHS; };
  const std::uint64_t below_space = ~(((word & LOW7) + ONES * 0x60) | word) & HIGHS;
  return below_space | zero(word ^ (ONES * '"')) | zero(word ^ (ONES * '\\'));
}

// The offset of the first byte a non-zero mask marks, in text order.
inline std::size_t first_byte(std::uint64_t mask) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(mask)) / 8;
  } else {
    return static_cast<std::size_t>(std::countl_zero(mask)) / 8;
  }
}

#if defined(__SSE2__)
// The control characters among the sixteen bytes of `v` (0xFF each, else 0).
inline __m128i control_bytes(__m128i v) { return _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v); }

// The bytes of `v` to escape, given its control characters: those, '"' and
// '\' (0xFF each, else 0). The sixteen-byte form of escape_mask.
inline __m128i escaped_bytes(__m128i v, __m128i control) {
  return _mm_or_si128(control,
                      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
}
#endif

// Copies the bytes of [p, end) that come before the first byte to escape to
// `out`, which has room for `room` bytes, and returns how many it copied.
// Blocks are stored whole (sixteen bytes with SSE2, else eight) and only
// those before an escape are counted; it stops early, before the first
// escape, when fewer than a block's bytes are left or the room is short.
inline std::size_t copy_unescaped(const char* p, const char* end, char* out, std::size_t room) {
  const char* const start = p;
#if defined(__SSE2__)
  for (; end - p >= 16 && room >= 16; p += 16, out += 16, room -= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
    const auto bits = static_cast<unsigned>(_mm_movemask_epi8(escaped_bytes(v, control_bytes(v))));
    if (bits != 0) return static_cast<std::size_t>(p - start) + static_cast<std::size_t>(std::countr_zero(bits));
  }
#endif
  for (; end - p >= 8 && room >= 8; p += 8, out += 8, room -= 8) {
    const std::uint64_t word = load(p);
    std::memcpy(out, &word, 8);
    const std::uint64_t mask = escape_mask(word);
    if (mask != 0) return static_cast<std::size_t>(p - start) + first_byte(mask);
  }
  return static_cast<std::size_t>(p - start);
}

}  // namespace detail

// The length of `text` as a JSON string, quotes included.
std::size_t escaped_size(std::string_view text);

// Hands `text` as a JSON string, quotes included, to `take` in pieces of at
// most `capacity` bytes (at least 16) built in `buffer`, bytes as they are
// (no UTF-8 check). `take(std::string_view)` returns false to stop; the
// result is false when it did.
template <typename Take>
bool write_escaped(std::string_view text, char* buffer, std::size_t capacity, Take&& take) {
  // Room for one escape, and for a block of plain bytes worth copying.
  constexpr std::size_t SLACK = 16;
  std::size_t used = 0;
  const auto flush = [&] {
    const bool more = take(std::string_view(buffer, used));
    used = 0;
    return more;
  };
  const char* p = text.data();
  const char* const end = p + text.size();
  buffer[used++] = '"';
  while (p != end) {
    if (capacity - used < SLACK && !flush()) return false;
    const std::size_t plain = detail::copy_unescaped(p, end, buffer + used, capacity - used);
    used += plain;
    p += plain;
    if (p == end || capacity - used < SLACK) continue;
    // A byte to escape, or one of the last few, which go one at a time.
    const detail::Escape& escape = detail::ESCAPES[static_cast<unsigned char>(*p++)];
    std::memcpy(buffer + used, escape.bytes.data(), escape.bytes.size());
    used += escape.size;
  }
  if (capacity - used < 1 && !flush()) return false;
  buffer[used++] = '"';
  return flush();
}

// Rewrites the text data[0, size) as a JSON string, quotes included, that
// fills data[at, at + escaped) where `escaped` is escaped_size of the text,
// bytes as they are (no UTF-8 check), byte for byte as write_escaped writes
// it. The text and its escaped form share the buffer: it is read from its
// end, and every byte is written above the ones still to be read.
void escape_in_place(char* data, std::size_t size, std::size_t at, std::size_t escaped);

// Appends `s` as a JSON string literal, quotes included. Bytes that do not
// form valid UTF-8 are replaced by U+FFFD so the reply is always valid JSON.
void append_string(std::string& out, std::string_view s);

// Appends `s` as a JSON string literal, quotes included, with its bytes as
// they are: for text already known to be valid UTF-8, or where bytes that
// are not must reach the reader unchanged (the command's write body).
void append_string_as_is(std::string& out, std::string_view s);

// Appends an unsigned number in decimal.
void append_number(std::string& out, unsigned long long n);

// The JSON object {"error": message}, the body of every error reply.
std::string error_body(std::string_view message);

}  // namespace ledrix::json_text
