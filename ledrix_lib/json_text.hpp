#pragma once

// Appending JSON text by hand, for the texts that are built on hot paths
// (the server's replies: search results, note contents; the command's write
// body) where a DOM would only add copies. The escaping is the shortest
// form, byte for byte as Boost.JSON writes it: the two-character escapes for
// ", \, \b, \f, \n, \r and \t, \u00xx (lower-case hex) for the other control
// characters, every other byte as is ("/", DEL, U+2028 and U+2029 included).
//
// One escaper serves every writer: the text is taken eight bytes at a time
// with an exact mask of the bytes to escape, so a note with an escape every
// few dozen bytes (line feeds, quotes) costs a few operations per word
// rather than a branch per byte.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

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

}  // namespace detail

// The length of `text` as a JSON string, quotes included.
std::size_t escaped_size(std::string_view text);

// Hands `text` as a JSON string, quotes included, to `take` in pieces of at
// most `capacity` bytes (at least 16) built in `buffer`, bytes as they are
// (no UTF-8 check). `take(std::string_view)` returns false to stop; the
// result is false when it did.
template <typename Take>
bool write_escaped(std::string_view text, char* buffer, std::size_t capacity, Take&& take) {
  // Room for one word and one escape after it.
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
    if (end - p >= 8) {
      const std::uint64_t word = detail::load(p);
      const std::uint64_t mask = detail::escape_mask(word);
      // The whole word is stored; only its bytes before the first escape
      // are kept.
      std::memcpy(buffer + used, &word, 8);
      if (mask == 0) {
        used += 8;
        p += 8;
        continue;
      }
      const std::size_t k = detail::first_byte(mask);
      used += k;
      p += k;
    }
    const detail::Escape& escape = detail::ESCAPES[static_cast<unsigned char>(*p++)];
    std::memcpy(buffer + used, escape.bytes.data(), escape.bytes.size());
    used += escape.size;
  }
  if (capacity - used < 1 && !flush()) return false;
  buffer[used++] = '"';
  return flush();
}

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
