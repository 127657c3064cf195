/*
 * Checks how the first command-line argument chooses between launching, help or version, opening,
 * the skill command and an agent subcommand, and checks the layout of the usage text. Results are
 * compared whole, so the arguments carried along count as well as the kind chosen.
 */
#include "ledrix_lib/cli.hpp"

#include <gtest/gtest.h>

#include "ledrix_lib/ledrix.hpp"

namespace {

using namespace ledrix::cli;

Invocation classify(std::vector<std::string> args) { return classify_args(args); }

TEST(ClassifyArgs, FirstArgumentDecides) {
  struct Case {
    std::vector<std::string> args;
    Invocation expected;
  };
  // Matching is exact, without trimming or case folding, and whatever is not recognised becomes
  // Open with the argument unchanged, even an empty one. Skill and Agent keep the remaining
  // arguments unparsed; the other kinds drop them.
  const std::vector<Case> cases = {
      {{}, Launch{}},
      {{"--help", "read", "x"}, HelpOrVersion{true}},
      {{"-h", "--version"}, HelpOrVersion{true}},
      {{"-V", "--help"}, HelpOrVersion{false}},
      {{"--version", "skill"}, HelpOrVersion{false}},
      {{"-v"}, Open{"-v"}},
      {{"-help"}, Open{"-help"}},
      {{"help"}, Open{"help"}},
      {{"version"}, Open{"version"}},
      {{"--Help"}, Open{"--Help"}},
      {{"Read", "v", "p"}, Open{"Read"}},
      {{"read "}, Open{"read "}},
      {{"--json", "ping"}, Open{"--json"}},
      {{"--"}, Open{"--"}},
      {{""}, Open{""}},
      {{"write"}, Open{"write"}},
      {{"notes/today.md"}, Open{"notes/today.md"}},
      {{"skill"}, Skill{{}}},
      {{"skill", "--install", "dir"}, Skill{{"--install", "dir"}}},
      {{"edit-active", "--force"}, Agent{"edit-active", {"--force"}}},
      {{"read", "v1", "a.md", "--json"}, Agent{"read", {"v1", "a.md", "--json"}}},
      {{"search", "", "--regex"}, Agent{"search", {"", "--regex"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify(c.args), c.expected) << (c.args.empty() ? "(none)" : c.args.front());
  }
}

TEST(ClassifyArgs, EveryAgentNameIsAnAgentSubcommand) {
  for (std::string_view name : AGENT_SUBCOMMANDS) {
    const auto inv = classify({std::string(name)});
    ASSERT_TRUE(std::holds_alternative<Agent>(inv)) << name;
    EXPECT_EQ(std::get<Agent>(inv).name, name);
    EXPECT_TRUE(std::get<Agent>(inv).args.empty());
  }
}

TEST(Texts, UsageAndVersionLayout) {
  const std::string_view usage = ledrix::USAGE_TEXT;
  EXPECT_EQ(usage.substr(0, ledrix::VERSION_TEXT.size()), ledrix::VERSION_TEXT);
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 9);
  EXPECT_EQ(usage.back(), '\n');
  // Descriptions start at the 26th character of their line.
  for (std::string_view cmd : {"launch the app", "open a folder", "agent access", "print the agent"}) {
    const auto at = usage.find(cmd);
    ASSERT_NE(at, std::string_view::npos);
    // The distance from the preceding newline, less one, is the column counted from 0, so 25 is
    // the 26th character. On a first line rfind gives npos, which acts as -1 and leaves just the
    // position itself.
    EXPECT_EQ(at - usage.rfind('\n', at) - 1, 25U) << cmd;
  }
  // The three bytes are the UTF-8 form of the ellipsis.
  EXPECT_NE(usage.find("write/\xE2\x80\xA6)\n"), std::string_view::npos);
  EXPECT_EQ(usage.find(" \n"), std::string_view::npos);
}

}  // namespace
