// Tests of the outline: headings as CommonMark reads them, in linear time on
// pathological notes, and cancelled when asked to stop.

#include "headless/outline.hpp"

#include <gtest/gtest.h>

#include <stop_token>

#include "helpers.hpp"

namespace {

using namespace ledrix::headless;
using ledrix::test::status_of;

TEST(Outline, HeadingsFromCommonMark) {
  const std::string note =
      "---\n"
      "title: x\n"
      "---\n"
      "# Title *with* `code`\n"
      "\n"
      "```\n"
      "# not a heading\n"
      "```\n"
      "    # indented code\n"
      "Setext\n"
      "======\n"
      "\n"
      "### Third ###\n"
      "<!-- # comment -->\n"
      "> ## Quoted\n";
  const std::vector<Heading> expected = {
      {1, "Title with code", 4}, {1, "Setext", 10}, {3, "Third", 13}, {2, "Quoted", 15}};
  EXPECT_EQ(std::get<std::vector<Heading>>(outline(note)), expected);
  EXPECT_EQ(outline_json({{2, "A \"q\"", 3}}), R"([{"level":2,"text":"A \"q\"","line":3}])");
  // An unterminated front matter is ordinary Markdown.
  EXPECT_EQ(std::get<std::vector<Heading>>(outline("---\n# H\n")), (std::vector<Heading>{{1, "H", 2}}));
}

TEST(Outline, LinearOnPathologicalNotes) {
  // Each of these took the reference parser seconds to minutes at this size.
  const std::size_t size = std::size_t{512} << 10;
  for (const char* piece : {"![[]()", "[](", "[", "**_", "[a](", "# [", "> ", "*a", "&#"}) {
    std::string note = "# Start\n";
    while (note.size() < size) note += piece;
    note += "\n## End\n";
    const auto headings = outline(note);
    ASSERT_FALSE(headings.failed()) << piece;
    const auto& h = std::get<std::vector<Heading>>(headings);
    ASSERT_GE(h.size(), 1U) << piece;
    EXPECT_EQ(h.front(), (Heading{1, "Start", 1})) << piece;
  }
}

TEST(Outline, HeadingTextAndLinesAsCommonMarkReads) {
  const std::string note =
      "#\n"
      "# &amp; &hellip; &#x41;&#66; &nosuch; &#0;\n"
      "> - ##\n"
      "## a `b\n"
      "c` <b>d</b> ![alt *e*](x.png) [link](u) \\# f  \n"
      "Two\n"
      "lines\n"
      "---\n"
      "#\ttab\n"
      "## \n"
      "\n"
      "## \n";
  const std::vector<Heading> expected = {
      {1, "", 1},
      {1, "& \xE2\x80\xA6 AB &nosuch; \xEF\xBF\xBD", 2},
      {2, "", 3},
      {2, "a `b", 4},
      {2, "c` d alt e link # f Two lines", 5},
      {1, "tab", 9},
      {2, "", 10},
      {2, "", 12},
  };
  EXPECT_EQ(std::get<std::vector<Heading>>(outline(note)), expected);
  // Headings whose one character is a NUL byte, and the headings after them.
  const std::string nul("text\n# \0\n\0\n==\n## b\nend\n", 23);
  EXPECT_EQ(std::get<std::vector<Heading>>(outline(nul)),
            (std::vector<Heading>{{1, "\xEF\xBF\xBD", 2}, {1, "\xEF\xBF\xBD", 3}, {2, "b", 5}}));
  std::stop_source stop;
  stop.request_stop();
  std::string many;
  for (int i = 0; i < 10000; ++i) many += "# h\n";
  EXPECT_EQ(status_of(outline(many, stop.get_token())), 503U);
}

}  // namespace
