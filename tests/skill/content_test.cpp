// The skill document as compiled in, and the recognition of unmarked copies.

#include "ledrix_lib/skill_install/content.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "files.hpp"

namespace content = ledrix::skill_install::content;

namespace {

using ledrix::test::read_file;
using ledrix::test::replace_all;

// Splitting drops the line feeds, keeps a CR at the end of its line and adds no element for a
// final line feed: "a\n\n" becomes "a" and "". The tests below rely on this when they pick lines
// by index.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// `end` follows the last line too, so joining the lines of a text that ended in a line feed
// restores that line feed.
std::string join(const std::vector<std::string>& lines, const std::string& end) {
  std::string out;
  for (const auto& line : lines) out += line + end;
  return out;
}

}  // namespace

TEST(SkillDocument, CompiledInTemplateIsTheFileInTheTree) {
  const std::string file = read_file(LEDRIX_SKILL_TEMPLATE_FILE);
  ASSERT_EQ(file.size(), 3354U);
  EXPECT_EQ(content::SKILL_TEMPLATE, file);
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 47);
  // These characters lie outside ASCII and take two or three bytes each in UTF-8. Finding them
  // shows that the multi-byte sequences are in the file, and the equality above extends that to
  // the compiled-in text.
  for (const char* c : {"\u2192", "\u2014", "\u2026", "\u00b7"}) EXPECT_NE(file.find(c), std::string::npos) << c;

  const std::string rendered = content::render_skill();
  EXPECT_EQ(rendered, replace_all(file, "__LEDRIX_VERSION__", "0.1.0-alpha.4"));
  // The placeholder has 18 characters and the version 13, so a single replacement takes 3354 bytes
  // to 3349. A second placeholder would bring the size down to 3344.
  EXPECT_EQ(rendered.size(), 3349U);
  EXPECT_EQ(lines_of(rendered).at(4), "  version: 0.1.0-alpha.4");
  EXPECT_TRUE(rendered.ends_with("`EOF`.\n"));
}

TEST(SkillDocument, TemplateNormalisesWithoutMarkerLinesAndFinalLineFeed) {
  std::vector<std::string> lines = lines_of(std::string(content::SKILL_TEMPLATE));
  // The end of the range is exclusive, so indexes 5 and 6 go, right after the version line at
  // index 4. That line stays as it is, because normalize writes the same placeholder the template
  // already holds.
  lines.erase(lines.begin() + 5, lines.begin() + 7);  // the source and ledrixManaged lines
  std::string expected = join(lines, "\n");
  // join also ended the last line with a line feed, and normalize drops a final one.
  expected.pop_back();
  EXPECT_EQ(content::normalize(content::SKILL_TEMPLATE), expected);
}

struct NormalizeCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(SkillDocument, Normalize) {
  // Only one final line feed goes, so "a\n\n" gives "a\n". In "a\r\r\n" the CR LF pair becomes a
  // line feed, which is then dropped, and the first CR remains. Removing a marker line can make
  // the line before it the last: "x\nledrixManaged: false\nledrixManaged:\n" comes down to "x".
  const NormalizeCase cases[] = {
      {"empty", "", ""},
      {"one line feed", "\n", ""},
      {"CR LF lines", "a\r\nb\r\n", "a\nb"},
      {"empty line kept, final line feed dropped", "a\n\n", "a\n"},
      {"empty lines in between kept", "a\n\n\nb", "a\n\n\nb"},
      {"final CR without line feed stays", "a\nb\r", "a\nb\r"},
      {"only one CR before a line feed goes", "a\r\r\n", "a\r"},
      {"marker lines at any indentation", "x\n  source: ledrix-app\n\tledrixManaged: true\ny\n", "x\ny"},
      {"managed key with any value", "x\nledrixManaged: false\nledrixManaged:\n", "x"},
      {"source marker with a suffix", "source: ledrix-app-2\nx", "x"},
      {"Unicode white space before a marker", "\u00a0\u3000\u2003source: ledrix-app\n\u0085ledrixManaged: no\nx", "x"},
      {"marker in the middle of a line", "note ledrixManaged: true\n", "note ledrixManaged: true"},
      {"marker prefix is case-sensitive", "Source: ledrix-app\nLedrixManaged: true",
       "Source: ledrix-app\nLedrixManaged: true"},
      {"version line replaced", "  version: 9.9\n", "  version: __LEDRIX_VERSION__"},
      {"bare version prefix replaced", "a\n  version:", "a\n  version: __LEDRIX_VERSION__"},
      {"other version indentation kept", "version: 1\n version: 1\n    version: 1\n\tversion: 1",
       "version: 1\n version: 1\n    version: 1\n\tversion: 1"},
      {"bytes that are not UTF-8 pass through", "\xff\xfe\n\xc2source: ledrix-app", "\xff\xfe\n\xc2source: ledrix-app"},
  };
  for (const auto& c : cases) EXPECT_EQ(content::normalize(c.input), c.expected) << c.name;
}

struct FingerprintCase {
  const char* name;
  std::string text;
  bool expected;
};

TEST(SkillDocument, LegacyFingerprint) {
  const std::string rendered = content::render_skill();
  const std::string without_markers =
      replace_all(replace_all(rendered, "  source: ledrix-app\n", ""), "  ledrixManaged: true\n", "");
  std::string body_changed = rendered;
  body_changed[body_changed.find("Prerequisites")] = 'p';

  // The expected values agree with normalize. An added marker line disappears whatever its value,
  // but an extra line feed survives because only one is dropped, and a version line counts only
  // with exactly two spaces before it.
  const FingerprintCase cases[] = {
      {"rendered document", rendered, true},
      {"template itself", std::string(content::SKILL_TEMPLATE), true},
      {"without marker lines", without_markers, true},
      {"other version, no markers", replace_all(without_markers, "0.1.0-alpha.4", "0.0.1"), true},
      {"CR LF line ends", replace_all(rendered, "\n", "\r\n"), true},
      {"no final line feed", rendered.substr(0, rendered.size() - 1), true},
      {"marker lines elsewhere", rendered + "    ledrixManaged: maybe\n", true},
      {"extra empty line at the end", rendered + "\n", false},
      {"one body character changed", body_changed, false},
      {"version line indented by four spaces", replace_all(rendered, "  version:", "    version:"), false},
      {"version line without indentation", replace_all(rendered, "  version:", "version:"), false},
      {"empty text", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(content::is_legacy_fingerprint(c.text), c.expected) << c.name;
}
