// Tests of the edits of a note's text: sections found by heading name, line
// ranges, exact replacement, patches under a heading and revisions.

#include "headless/note_edit.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

using namespace ledrix::headless;
using ledrix::ErrorCode;

// A note with the same heading text under two parents, a deeper level and
// a sibling.
const std::string NESTED =
    "# A\n"
    "intro\n"
    "## Notes\n"
    "a\n"
    "### Deep\n"
    "d\n"
    "## Other\n"
    "o\n"
    "# B\n"
    "## Notes\n"
    "b\n";

// Setext headings and a fence whose "#" line is no heading.
const std::string SETEXT =
    "Title\n"
    "=====\n"
    "text\n"
    "```\n"
    "# not a heading\n"
    "```\n"
    "Sub\n"
    "---\n"
    "s\n";

struct SectionCase {
  std::string note;
  std::string name;
  std::string content;  // the section's text, when it is found
  std::size_t line = 0;
  std::size_t end_line = 0;
  std::optional<ErrorCode> code = std::nullopt;  // the failure, when it is not
};

TEST(NoteEdit, FindsSectionsByName) {
  const SectionCase cases[] = {
      {NESTED, "A", NESTED.substr(0, NESTED.find("# B")), 1, 8},
      {NESTED, "A::Notes", "## Notes\na\n### Deep\nd\n", 3, 6},
      {NESTED, "B::Notes", "## Notes\nb\n", 10, 11},
      {NESTED, "A::Deep", "### Deep\nd\n", 5, 6},  // a part descends more than one level
      {NESTED, "A::Notes::Deep", "### Deep\nd\n", 5, 6},
      {NESTED, "B::Deep", "", 0, 0, ErrorCode::not_found},
      {NESTED, "Deep::A", "", 0, 0, ErrorCode::not_found},
      {NESTED, "Missing", "", 0, 0, ErrorCode::not_found},
      {NESTED, "", "", 0, 0, ErrorCode::bad_request},
      {SETEXT, "Title", SETEXT, 1, 9},
      {SETEXT, "Sub", "Sub\n---\ns\n", 7, 9},
      {SETEXT, "not a heading", "", 0, 0, ErrorCode::not_found},
      // CR LF and lone CR breaks; a heading on the last line without a break.
      {"# A\r\nx\r\n# B\r\ny", "A", "# A\r\nx\r\n", 1, 2},
      {"# A\r\nx\r\n# B\r\ny", "B", "# B\r\ny", 3, 4},
      {"# A\rx\r## B\ry\r# C", "A", "# A\rx\r## B\ry\r", 1, 4},
      {"# A\rx\r## B\ry\r# C", "C", "# C", 5, 5},
      {"# A\n# B\n", "A", "# A\n", 1, 1},  // an empty section
      {"---\ntitle: x\n---\n# H\nbody\n", "H", "# H\nbody\n", 4, 5},
      {"# Title *with* `code`\nx\n", "Title with code", "# Title *with* `code`\nx\n", 1, 2},
      {"# Caf\xC3\xA9 \xE2\x98\x95\n\xC3\xBC\n", "Caf\xC3\xA9 \xE2\x98\x95", "# Caf\xC3\xA9 \xE2\x98\x95\n\xC3\xBC\n",
       1, 2},
      {"# C++::std\nx\n## v\n", "C++::std::v", "## v\n", 3, 3},  // "::" within a heading's text
  };
  for (const SectionCase& c : cases) {
    SCOPED_TRACE(c.note + " / " + c.name);
    const auto found = find_section(c.note, c.name);
    if (c.code) {
      ASSERT_TRUE(found.failed());
      EXPECT_EQ(found.error().code, *c.code);
      continue;
    }
    ASSERT_FALSE(found.failed()) << found.error().message;
    const Section& s = found.value();
    EXPECT_EQ(s.content, c.content);
    EXPECT_EQ(s.line, c.line);
    EXPECT_EQ(s.end_line, c.end_line);
    EXPECT_EQ(c.note.substr(s.begin, s.end - s.begin), c.content);
  }
}

TEST(NoteEdit, AmbiguousHeadingsNameTheirLines) {
  const auto both = find_section(NESTED, "Notes");
  ASSERT_TRUE(both.failed());
  EXPECT_EQ(both.error(),
            (ledrix::Error{ErrorCode::conflict,
                           "the heading \"Notes\" matches 2 sections, at lines 3, 10; name one as A::Notes"}));
  const auto top = find_section(std::string("# N\n# N\n# N\n"), "N");
  ASSERT_TRUE(top.failed());
  EXPECT_EQ(
      top.error().message,
      "the heading \"N\" matches 3 sections, at lines 1, 2, 3; no enclosing heading tells them apart, so read one by "
      "its lines");
  // Under one parent, the parent's name does not tell them apart.
  EXPECT_EQ(
      find_section(std::string("# A\n## N\n## N\n# B\n## N\n"), "A::N").error().message,
      "the heading \"A::N\" matches 2 sections, at lines 2, 3; no enclosing heading tells them apart, so read one "
      "by its lines");
  EXPECT_EQ(find_section(NESTED, "Missing").error().message, "no heading \"Missing\" in the note");
}

TEST(NoteEdit, CountsLines) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0}, {"\n", 1}, {"a", 1}, {"a\n", 1}, {"a\nb", 2}, {"\r\n\r\n", 2}, {"\r\r", 2}, {"a\r\nb\rc\n", 3},
  };
  for (const auto& [text, lines] : cases) EXPECT_EQ(count_lines(text), lines) << text;
}

TEST(NoteEdit, LineRanges) {
  struct Case {
    std::string text;
    std::uint64_t from, to;
    std::string content;
    std::size_t to_given, total;
  };
  const std::string mixed = "a\r\nb\nc\rd";
  const Case cases[] = {
      {mixed, 1, 1, "a\r\n", 1, 4},  {mixed, 2, 3, "b\nc\r", 3, 4},
      {mixed, 3, 100, "c\rd", 4, 4}, {mixed, 1, UINT64_MAX, mixed, 4, 4},
      {mixed, 5, 9, "", 4, 4},  // nothing past the end
      {"", 1, 10, "", 0, 0},         {"x\n\n", 2, 2, "\n", 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " " + std::to_string(c.from) + ".." + std::to_string(c.to));
    const auto r = line_range(c.text, c.from, c.to);
    ASSERT_FALSE(r.failed()) << r.error().message;
    EXPECT_EQ(r.value().content, c.content);
    EXPECT_EQ(r.value().from, c.from);
    EXPECT_EQ(r.value().to, c.to_given);
    EXPECT_EQ(r.value().total_lines, c.total);
  }
  EXPECT_EQ(line_range(mixed, 0, 1).error().code, ErrorCode::bad_request);
  EXPECT_EQ(line_range(mixed, 3, 2).error().code, ErrorCode::bad_request);
}

// Long texts are passed a block of bytes at a time: lines found that way
// agree with the lines the text was made of, also where a CR LF pair
// straddles a block's end.
TEST(NoteEdit, LineRangesInLongTexts) {
  const std::string_view breaks[] = {"\n", "\r\n", "\r"};
  std::vector<std::string> lines;
  std::string text;
  std::size_t straddling = 0;  // the line whose CR LF starts at the last byte of the first block
  for (std::size_t i = 0; text.size() < 50000; ++i) {
    // Never empty: a lone CR and then an empty line ending in a line feed
    // would be one CR LF break.
    std::string line(i % 13 + 1, static_cast<char>('a' + i % 26));
    std::string_view brk = breaks[i % 3];
    if (straddling == 0 && text.size() + line.size() + 2 > 16384) {
      line.assign(16383 - text.size(), 'z');
      brk = "\r\n";
      straddling = lines.size() + 1;
    }
    lines.push_back(line.append(brk));
    text += lines.back();
  }
  ASSERT_EQ(text.substr(16383, 2), "\r\n");
  EXPECT_EQ(count_lines(text), lines.size());
  for (std::size_t k = 1; k <= lines.size(); k += (k + 3 > straddling && k < straddling + 3) ? 1 : 97) {
    const auto r = line_range(text, k, k);
    ASSERT_FALSE(r.failed());
    EXPECT_EQ(r.value().content, lines[k - 1]) << k;
  }
  const auto across = line_range(text, straddling, straddling + 1);
  EXPECT_EQ(across.value().content, lines[straddling - 1] + lines[straddling]);
}

TEST(NoteEdit, ReplacesExactText) {
  struct Case {
    std::string text, old_text, new_text;
    bool all;
    std::string result;  // the new text, or the failure's message
    std::size_t count;   // 0 for a failure
  };
  const Case cases[] = {
      {"one two", "two", "2", false, "one 2", 1},
      {"a\nb\nc", "b\nc", "X", false, "a\nX", 1},  // across lines
      {"aaaaa", "aa", "X", true, "XXa", 2},        // without overlap, left to right
      {"aaa", "aa", "X", false, "Xa", 1},
      {"h\xC3\xA9llo w\xC3\xB6rld", "\xC3\xB6", "o", false, "h\xC3\xA9llo world", 1},
      {"ab ab", "ab", "", true, " ", 2},
      {"x\nab ab\r\nab", "ab", "y", false, "the text occurs 3 times, at lines 2, 2, 3; pass --all to replace every one",
       0},
      {"ab\rab", "b", "y", false, "the text occurs 2 times, at lines 1, 2; pass --all to replace every one", 0},
      {"abcabcabcabcabcabcabcabcabcabcabcab", "ab", "y", false,
       "the text occurs 12 times, at lines 1, 1, 1, 1, 1, 1, 1, 1, 1, 1 and 2 more; pass --all to replace every one",
       0},
      {"one two", "three", "3", true, "the text does not occur in the note", 0},
      {"one two", "", "3", true, "the text to replace is empty", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.old_text);
    const auto r = replace_exact(c.text, c.old_text, c.new_text, c.all);
    if (c.count == 0) {
      ASSERT_TRUE(r.failed());
      EXPECT_EQ(r.error().message, c.result);
      continue;
    }
    ASSERT_FALSE(r.failed()) << r.error().message;
    EXPECT_EQ(r.value().text, c.result);
    EXPECT_EQ(r.value().count, c.count);
  }
  EXPECT_EQ(replace_exact("ab ab", "ab", "y", false).error().code, ErrorCode::conflict);
  EXPECT_EQ(replace_exact("ab", "c", "y", false).error().code, ErrorCode::not_found);
  EXPECT_EQ(replace_exact("ab", "", "y", false).error().code, ErrorCode::bad_request);
  // The new text may reach the ceiling but not pass it.
  EXPECT_EQ(replace_exact("aaaa", "a", "bb", true, 7).error().code, ErrorCode::too_large);
  EXPECT_EQ(replace_exact("aaaa", "a", "bb", true, 8).value().text, "bbbbbbbb");
}

TEST(NoteEdit, PatchesUnderAHeading) {
  struct Case {
    std::string note, name;
    PatchMode mode;
    std::string content, result;
    std::size_t end_line;  // the section's last line after the patch
  };
  const std::string two = "# A\na\n# B\nb\n";
  const Case cases[] = {
      {two, "A", PatchMode::append, "x\n", "# A\na\nx\n# B\nb\n", 3},
      {two, "A", PatchMode::append, "x", "# A\na\nx\n# B\nb\n", 3},
      {two, "B", PatchMode::append, "x", "# A\na\n# B\nb\nx", 5},
      {"# A\na", "A", PatchMode::append, "x\n", "# A\na\nx\n", 3},  // a section that ends without a break
      {"# A", "A", PatchMode::append, "x", "# A\nx", 2},
      {"# A\n## S\ns\n# B\n", "A", PatchMode::append, "x\n", "# A\n## S\ns\nx\n# B\n", 4},
      {"# A\n# B\n", "A", PatchMode::append, "x\n", "# A\nx\n# B\n", 2},
      {two, "A", PatchMode::append, "", two, 2},
      {two, "A", PatchMode::prepend, "x", "# A\nx\na\n# B\nb\n", 3},
      {"# A", "A", PatchMode::prepend, "x", "# A\nx", 2},
      {"T\n=\nbody\n", "T", PatchMode::prepend, "x\n", "T\n=\nx\nbody\n", 4},  // past a setext underline
      {"Two\nlines\n---\nb\n", "Two lines", PatchMode::prepend, "x\n", "Two\nlines\n---\nx\nb\n", 5},
      {"> T\n> ===\nb\n", "T", PatchMode::prepend, "x\n", "> T\n> ===\nx\nb\n", 4},
      {"#t\n===\nb\n", "#t", PatchMode::prepend, "x\n", "#t\n===\nx\nb\n", 4},
      {"# A\nold\n## S\ns\n# B\n", "A", PatchMode::replace, "new\n", "# A\nnew\n# B\n", 2},
      {"# A\nold\n# B\n", "A", PatchMode::replace, "", "# A\n# B\n", 1},
      {"T\n=\nold\n", "T", PatchMode::replace, "new", "T\n=\nnew", 3},
      // Before a setext heading the content ends with a blank line.
      {"# A\na\n\nB\n=\n", "A", PatchMode::append, "x", "# A\na\n\nx\n\nB\n=\n", 5},
      {"# A\na\n\nB\n=\n", "A", PatchMode::append, "x\n", "# A\na\n\nx\n\nB\n=\n", 5},
      {"# A\na\n\nB\n=\n", "A", PatchMode::append, "x\n\n", "# A\na\n\nx\n\nB\n=\n", 5},
      {"# A\r\na\r\n\r\nB\r\n=\r\n", "A", PatchMode::replace, "x", "# A\r\nx\r\n\r\nB\r\n=\r\n", 3},
      // The note's own break.
      {"# A\r\na", "A", PatchMode::append, "x", "# A\r\na\r\nx", 3},
      {"# A\ra\r# B", "A", PatchMode::prepend, "x", "# A\rx\ra\r# B", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note + " / " + c.content);
    const auto r = patch_section(c.note, c.name, c.mode, c.content);
    ASSERT_FALSE(r.failed()) << r.error().message;
    EXPECT_EQ(r.value().text, c.result);
    EXPECT_EQ(r.value().end_line, c.end_line);
  }
  EXPECT_EQ(patch_section(NESTED, "Notes", PatchMode::append, "x").error().code, ErrorCode::conflict);
  EXPECT_EQ(patch_section(NESTED, "Nothing", PatchMode::append, "x").error().code, ErrorCode::not_found);
  EXPECT_EQ(patch_section(two, "A", PatchMode::append, "xyz", two.size() + 2).error().code, ErrorCode::too_large);
  EXPECT_EQ(patch_mode("prepend"), PatchMode::prepend);
  EXPECT_EQ(patch_mode("Append"), std::nullopt);
}

TEST(NoteEdit, RevisionsFollowTheBytes) {
  EXPECT_EQ(revision(""), "2d06800538d394c2");  // XXH3 64-bit of no bytes
  EXPECT_EQ(revision("abc"), "78af5f94892f3950");
  std::string long_text(1000, 'x');
  const std::string before = revision(long_text);
  long_text[517] = 'y';
  EXPECT_NE(revision(long_text), before);
  EXPECT_NE(revision("a\n"), revision("a\r\n"));
  EXPECT_FALSE(expect_revision("abc", "78af5f94892f3950").failed());
  EXPECT_EQ(expect_revision("abd", "78af5f94892f3950").error(),
            (ledrix::Error{ErrorCode::stale, "the note has changed since it was read: its revision is " +
                                                 revision("abd") + ", not 78af5f94892f3950"}));
}

}  // namespace
