#include "ledrix_lib/text.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ledrix::text;
const std::string FFFD = "\xEF\xBF\xBD";

TEST(Utf8, Validity) {
  const std::vector<std::string> good = {
      "", "abc", "\xC3\xA9", "\xE2\x80\x94", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", "\xED\x9F\xBF"};
  const std::vector<std::string> bad = {
      "\x80", "\xC0\xAF", "\xC3", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF"};
  // ASCII is passed over in blocks, so each case also sits at every offset
  // of a block and before a block's worth of ASCII.
  for (std::size_t before = 0; before <= 40; ++before) {
    for (const std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{17}}) {
      const auto placed = [&](const std::string& s) { return std::string(before, 'a') + s + std::string(after, 'z'); };
      for (const std::string& ok : good) EXPECT_TRUE(is_valid_utf8(placed(ok))) << before << ' ' << ok;
      for (const std::string& b : bad) EXPECT_FALSE(is_valid_utf8(placed(b))) << before << ' ' << b;
    }
  }
}

TEST(Utf8, LossyDecodeReplacesMaximalSubparts) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"plain \xC3\xA9", "plain \xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + FFFD + "b"},
      // A truncated three-byte sequence is one subpart.
      {"\xE2\x80"
       "x",
       FFFD + "x"},
      // Overlong and surrogate leads: each byte is its own subpart.
      {"\xC0\xAF", FFFD + FFFD},
      {"\xED\xA0\x80", FFFD + FFFD + FFFD},
      {"\xF0\x80\x80", FFFD + FFFD + FFFD},
      // The Unicode Standard's example: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + FFFD + FFFD + FFFD + "b" + FFFD + "c" + FFFD + FFFD + "d"},
      {"end\xF0\x9F\x98", "end" + FFFD},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << c.in;
}

TEST(Utf8, TrimUnicodeWhiteSpace) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\r\n", ""},
      {"\n\nline one\nline two\n\n", "line one\nline two"},
      {"\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8\xC2\x85", "x"},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero width space is not White_Space
      {"\xC3\xA9 ", "\xC3\xA9"},
      {" a b ", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

}  // namespace
