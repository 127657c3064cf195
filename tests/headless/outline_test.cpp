// Tests of the outline: headings as CommonMark reads them, in linear time on
// pathological notes, and cancelled when asked to stop; the memo of outlines
// and the count of line breaks.

#include "headless/outline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "headless/lines.hpp"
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

// `count` sections under headings named `name` and their number, with a
// paragraph of the same length after each.
std::string sections(const std::string& name, int count) {
  std::string note;
  for (int i = 0; i < count; ++i) note += "## " + name + " " + std::to_string(1000 + i) + "\nsome *text* here\n\n";
  return note;
}

TEST(OutlineMemo, AnswersOnlyForTheSameBytes) {
  OutlineMemo memo(2, 1 << 20, 0);
  const std::string a = sections("Alpha", 50);
  // The same size, other headings: only the bytes tell them apart.
  std::string b = a;
  b.replace(b.find("Alpha 1007"), 10, "Gamma 1007");
  ASSERT_EQ(a.size(), b.size());
  const auto first = memo.headings(a);
  EXPECT_EQ(*first, outline(a));
  EXPECT_EQ(memo.headings(a), first);  // kept: the very same outline
  EXPECT_EQ(*memo.headings(b), outline(b));
  EXPECT_EQ(*memo.headings(a), outline(a));
  EXPECT_EQ(memo.size(), 2U);
  // A third text takes the place of the one used least recently (b).
  const std::string c = sections("Beta", 3);
  EXPECT_EQ(*memo.headings(c), outline(c));
  EXPECT_EQ(memo.size(), 2U);
  EXPECT_EQ(memo.headings(a), first);
  EXPECT_EQ(*memo.headings(b), outline(b));
  EXPECT_EQ(memo.headings(a), first);
}

TEST(OutlineMemo, KeepsNeitherFailuresNorWhatDoesNotFit) {
  const std::string note = sections("Alpha", 200);
  {
    // The headings of 200 sections hold more than 4 KiB.
    OutlineMemo small(4, 4096, 0);
    EXPECT_EQ(*small.headings(note), outline(note));
    EXPECT_EQ(small.size(), 0U);
    EXPECT_EQ(small.used_bytes(), 0U);
  }
  OutlineMemo memo(4, 1 << 20, 0);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(status_of(*memo.headings(note, stop.get_token())), 503U);
  EXPECT_EQ(memo.size(), 0U);
  EXPECT_EQ(*memo.headings(note), outline(note));
  EXPECT_EQ(memo.size(), 1U);
  EXPECT_GT(memo.used_bytes(), 200 * sizeof(Heading));
  // Texts below the memo's size are outlined each time.
  OutlineMemo large_only(4, 1 << 20, note.size() + 1);
  EXPECT_EQ(*large_only.headings(note), outline(note));
  EXPECT_EQ(large_only.size(), 0U);
}

TEST(OutlineMemo, SharedByThreads) {
  OutlineMemo memo(2, 1 << 20, 0);
  const std::vector<std::string> texts = {sections("A", 20), sections("B", 20), sections("C", 20)};
  std::vector<std::vector<Heading>> expected;
  for (const std::string& text : texts) expected.push_back(outline(text).value());
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        const std::size_t which = static_cast<std::size_t>(t + i) % texts.size();
        if (memo.headings(texts[which])->value() != expected[which]) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(memo.size(), 2U);
}

TEST(Outline, LineBreaksCountedAsLinesSays) {
  // Long enough for the counting in blocks, with every kind of break and a
  // CR LF pair split by a block's edge.
  std::string text;
  for (int i = 0; i < 40; ++i)
    text += std::string(static_cast<std::size_t>(i), 'x') + (i % 3 == 0 ? "\r\n" : i % 3 == 1 ? "\n" : "\r");
  text += "\r";
  for (std::size_t from = 0; from < text.size(); from += 7) {
    for (std::size_t to = from; to <= text.size(); to += 5) {
      std::size_t expected = 0;
      for (std::size_t i = from; i < to; ++i) expected += line_break_ends_at(text, i) ? 1 : 0;
      ASSERT_EQ(line_breaks_in(text, from, to), expected) << from << " " << to;
    }
  }
}

}  // namespace
