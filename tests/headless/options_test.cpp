// Tests of the server's command line: the options it takes and the exact
// message of each refusal.

#include "headless/options.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ledrix::headless;

// Hands argument lists to parse_options and checks either the Options it returns or the message of
// its error. One long list covers values and the order of options, a table covers the refusals,
// and the last lists cover the options that end parsing early. Messages are compared whole, so a
// change of wording has to be made here as well.
TEST(Options, ParsesAndRefuses) {
  auto o = parse_options({"--vault", "a", "--tab", "x.md", "--vault", "b", "--active", "y.md", "--write", "--port",
                          "8080", "--max-body-bytes", "10"});
  ASSERT_FALSE(o.failed());
  const Options& opts = std::get<Options>(o);
  EXPECT_EQ(opts.vaults, (std::vector<std::string>{"a", "b"}));
  // Tabs and the active note take the index of the --vault last seen before them: "x.md" follows
  // "a" and gets 0, "y.md" follows "b" and gets 1.
  EXPECT_EQ(opts.tabs.at(0).vault, 0U);
  EXPECT_EQ(opts.active->vault, 1U);
  EXPECT_TRUE(opts.write);
  EXPECT_EQ(opts.port, 8080);
  EXPECT_EQ(opts.limits.max_body_bytes, 10U);
  struct Refusal {
    std::vector<std::string> args;
    std::string message;
  };
  // Numbers are tried just outside their range, such as 65536 where a port ends at 65535. An empty
  // --select counts as given and has its own message.
  for (const Refusal& r : std::vector<Refusal>{
           {{}, "at least one --vault DIR is required (see --help)"},
           {{"--write"}, "at least one --vault DIR is required (see --help)"},
           {{"--vault"}, "--vault requires a value"},
           {{"--vault", "a", "--port", "65536"}, "invalid value for --port: 65536"},
           {{"--vault", "a", "--port", "-1"}, "invalid value for --port: -1"},
           {{"--tab", "x.md", "--vault", "a"}, "--tab must follow the --vault it belongs to"},
           {{"--vault", "a", "--bogus"}, "unknown option --bogus (see --help)"},
           {{"--vault", "a", "--config", "f"}, "unknown option --config (see --help)"},
           {{"--vault", "a", "--select", "x"}, "--select needs --active"},
           {{"--vault", "a", "--active", "a.md", "--select", ""}, "--select needs a non-empty text"},
           {{"--vault", "a", "--unsaved-text", "x"}, "--unsaved-text needs --unsaved"},
           {{"--vault", "a", "--head-timeout", "0"}, "invalid value for --head-timeout: 0"},
           {{"--vault", "a", "--max-head-bytes", "1023"}, "invalid value for --max-head-bytes: 1023"}}) {
    const auto parsed = parse_options(r.args);
    ASSERT_TRUE(parsed.failed()) << r.message;
    EXPECT_EQ(parsed.error().message, r.message);
  }
  EXPECT_TRUE(std::get<Options>(parse_options({"--help"})).help);
  // A text asked for ends the parsing: what follows is not looked at.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"--vault", "a", "--version", "--bogus"}, {"-h", "--port", "x"}}) {
    const auto parsed = parse_options(args);
    ASSERT_FALSE(parsed.failed()) << args.at(0) << ": " << parsed.error().message;
    EXPECT_TRUE(parsed.value().help || parsed.value().version);
    // The second list begins with --vault but asks for the version, so only the list starting with
    // -h expects help.
    EXPECT_EQ(parsed.value().version, args.at(0) != "-h");
  }
  EXPECT_TRUE(std::get<Options>(parse_options({"--vault", "a", "--replace"})).replace);
}

}  // namespace
