#include "ledrix_lib/json_text.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "ledrix_lib/text.hpp"

namespace ledrix::json_text {
namespace {

constexpr char HEX[] = "0123456789abcdef";

// Appends `s`, escaping what JSON requires; other bytes go as they are.
void append_escaped(std::string& out, std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  for (; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(run, static_cast<std::size_t>(p - run));
    run = p + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 15]};
        out.append(esc, 6);
      }
    }
  }
  out.append(run, static_cast<std::size_t>(end - run));
}

bool is_ascii(std::string_view s) {
  // Eight bytes at a time: any byte with its top bit set ends it.
  const char* p = s.data();
  std::size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if ((word & 0x8080808080808080ULL) != 0) return false;
  }
  for (; n != 0; ++p, --n) {
    if (static_cast<unsigned char>(*p) >= 0x80) return false;
  }
  return true;
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  out += '"';
  if (is_ascii(s) || text::is_valid_utf8(s)) {
    append_escaped(out, s);
  } else {
    append_escaped(out, text::decode_utf8_lossy(std::string(s)));
  }
  out += '"';
}

void append_string_as_is(std::string& out, std::string_view s) {
  out += '"';
  append_escaped(out, s);
  out += '"';
}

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
