#include "ledrix_lib/json_text.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ledrix_lib/text.hpp"

namespace ledrix::json_text {
namespace {

// Appends `s` as a JSON string, bytes as they are. The pieces are built on
// the stack and appended; room for the plain text is reserved up front, so
// a large text grows the string at most once more.
void append_escaped(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  char buffer[4096];
  write_escaped(s, buffer, sizeof buffer, [&](std::string_view piece) {
    out.append(piece);
    return true;
  });
}

}  // namespace

std::size_t escaped_size(std::string_view text) {
  std::size_t length = text.size() + 2;
  const char* p = text.data();
  const char* const end = p + text.size();
#if defined(__SSE2__)
  // Sixteen bytes at a time: each byte's compare results (0 or -1) are
  // subtracted into per-byte counters, which are added up before any of them
  // can pass 255. A quote, a backslash and a control character each cost one
  // byte more; the control characters without a short escape four more.
  const __m128i backspace = _mm_set1_epi8('\b');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i line_feed = _mm_set1_epi8('\n');
  const __m128i form_feed = _mm_set1_epi8('\f');
  const __m128i carriage_return = _mm_set1_epi8('\r');
  const __m128i zero = _mm_setzero_si128();
  __m128i sum_any = zero;
  __m128i sum_long = zero;
  while (end - p >= 16) {
    __m128i any = zero;
    __m128i long_form = zero;
    const char* const stop = p + std::min<std::ptrdiff_t>((end - p) / 16, 255) * 16;
    for (; p != stop; p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i control = detail::control_bytes(v);
      const __m128i named =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, backspace), _mm_cmpeq_epi8(v, tab)),
                       _mm_or_si128(_mm_cmpeq_epi8(v, line_feed),
                                    _mm_or_si128(_mm_cmpeq_epi8(v, form_feed), _mm_cmpeq_epi8(v, carriage_return))));
      const __m128i marked = detail::escaped_bytes(v, control);
      any = _mm_sub_epi8(any, marked);
      long_form = _mm_sub_epi8(long_form, _mm_andnot_si128(named, control));
    }
    sum_any = _mm_add_epi64(sum_any, _mm_sad_epu8(any, zero));
    sum_long = _mm_add_epi64(sum_long, _mm_sad_epu8(long_form, zero));
  }
  // Stored rather than moved to a register: the 64-bit move exists only on
  // x86-64, SSE2 also on 32-bit x86.
  const auto total = [](__m128i sums) {
    std::uint64_t halves[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(halves), sums);
    return static_cast<std::size_t>(halves[0] + halves[1]);
  };
  length += total(sum_any) + 4 * total(sum_long);
#endif
  for (; end - p >= 8; p += 8) {
    for (std::uint64_t mask = detail::escape_mask(detail::load(p)); mask != 0; mask &= mask - 1) {
      length += detail::ESCAPES[static_cast<unsigned char>(p[detail::first_byte(mask)])].size - 1;
    }
  }
  for (; p != end; ++p) length += detail::ESCAPES[static_cast<unsigned char>(*p)].size - 1;
  return length;
}

void escape_in_place(char* data, std::size_t size, std::size_t at, std::size_t escaped) {
  // Output ends one past the closing quote and only ever moves down. Before
  // each step it lies at least at + 1 bytes above the bytes still to read
  // (each of them becomes one byte or more), so a step that writes at most
  // that far below it never overwrites a byte before it is read.
  char* out = data + at + escaped;
  *--out = '"';
  const char* p = data + size;
#if defined(__SSE2__)
  // Sixteen bytes at a time, stored whole below the output: safe while the
  // output is at least sixteen bytes above the text.
  if (at >= 16) {
    while (p - data >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p - 16));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out - 16), v);
      const auto bits = static_cast<unsigned>(_mm_movemask_epi8(detail::escaped_bytes(v, detail::control_bytes(v))));
      if (bits == 0) {
        p -= 16;
        out -= 16;
        continue;
      }
      // The bytes above the last one to escape were stored in place; that
      // one is written as its escape.
      const auto plain = static_cast<std::size_t>(std::countl_zero(bits)) - 16;
      p -= plain + 1;
      out -= plain;
      const detail::Escape& escape = detail::ESCAPES[static_cast<unsigned char>(*p)];
      out -= escape.size;
      std::memcpy(out, escape.bytes.data(), escape.size);
    }
  }
#endif
  while (p != data) {
    const detail::Escape& escape = detail::ESCAPES[static_cast<unsigned char>(*--p)];
    out -= escape.size;
    std::memcpy(out, escape.bytes.data(), escape.size);
  }
  *--out = '"';
}

void append_string(std::string& out, std::string_view s) {
  if (text::is_valid_utf8(s)) {
    append_escaped(out, s);
  } else {
    append_escaped(out, text::decode_utf8_lossy(std::string(s)));
  }
}

void append_string_as_is(std::string& out, std::string_view s) { append_escaped(out, s); }

void append_number(std::string& out, unsigned long long n) {
  char buffer[24];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, n);
  out.append(buffer, static_cast<std::size_t>(r.ptr - buffer));
}

std::string error_body(std::string_view message) {
  std::string out = "{\"error\":";
  append_string(out, message);
  out += '}';
  return out;
}

}  // namespace ledrix::json_text
