#include "ledrix_lib/json_text.hpp"

#include <charconv>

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

bool is_ascii(std::string_view s) {
  // Eight bytes at a time: any byte with its top bit set ends it.
  const char* p = s.data();
  std::size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    if ((detail::load(p) & detail::HIGHS) != 0) return false;
  }
  for (; n != 0; ++p, --n) {
    if (static_cast<unsigned char>(*p) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::size_t escaped_size(std::string_view text) {
  std::size_t length = text.size() + 2;
  const char* p = text.data();
  const char* const end = p + text.size();
  for (; end - p >= 8; p += 8) {
    for (std::uint64_t mask = detail::escape_mask(detail::load(p)); mask != 0; mask &= mask - 1) {
      length += detail::ESCAPES[static_cast<unsigned char>(p[detail::first_byte(mask)])].size - 1;
    }
  }
  for (; p != end; ++p) length += detail::ESCAPES[static_cast<unsigned char>(*p)].size - 1;
  return length;
}

void append_string(std::string& out, std::string_view s) {
  if (is_ascii(s) || text::is_valid_utf8(s)) {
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
