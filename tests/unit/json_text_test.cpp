// Tests of the JSON string writer shared by the command and the server.

#include "ledrix_lib/json_text.hpp"

#include <gtest/gtest.h>

#include <boost/json/serializer.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The command's write body used boost::json::serializer; the shared writer
// must give the same bytes for every kind of text, including bytes that are
// not UTF-8 (the command sends them as they are). The server's variant
// repairs those instead.
TEST(JsonText, EscapesLikeBoostJson) {
  auto boost_form = [](std::string_view s) {
    boost::json::serializer sr;
    sr.reset(s);
    std::string out;
    char buffer[64];
    while (!sr.done()) out += sr.read(buffer, sizeof buffer);
    return out;
  };
  std::vector<std::string> cases = {"",
                                    "a/b",
                                    "\x7f",
                                    "\xe2\x80\xa8\xe2\x80\xa9",
                                    "\xc3\xa9\xf0\x9f\x98\x80",
                                    "\xff\xc3",
                                    std::string("\0x", 2),
                                    "\"\\\b\f\n\r\t\x1f"};
  for (int c = 0; c < 0x20; ++c) cases.push_back(std::string(1, static_cast<char>(c)) + "z");
  for (const std::string& c : cases) {
    std::string ours;
    ledrix::json_text::append_string_as_is(ours, c);
    EXPECT_EQ(ours, boost_form(c)) << c;
  }
  std::string repaired;
  ledrix::json_text::append_string(repaired, "a\xff");
  EXPECT_EQ(repaired, "\"a\xef\xbf\xbd\"");
}

}  // namespace
