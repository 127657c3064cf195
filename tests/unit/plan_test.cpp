#include <gtest/gtest.h>

#include "ledrix_lib/cli_client.hpp"

namespace {

using namespace ledrix::cli_client;
using Pairs = std::vector<std::pair<std::string, std::string>>;

PlanResult plan(std::string_view name, std::vector<std::string> args) { return plan_request(name, args); }

PlanResult get(std::string endpoint, Pairs query = {}) {
  return RequestPlan{GetPlan{std::move(endpoint), std::move(query)}};
}
PlanResult write(std::optional<std::string> vault, std::optional<std::string> path, std::string op, bool force) {
  return RequestPlan{WritePlan{std::move(vault), std::move(path), std::move(op), force}};
}
PlanResult usage(std::string m) { return Usage{std::move(m)}; }

TEST(PlanRequest, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    PlanResult expected;
  };
  const std::vector<Case> cases = {
      // Requests.
      {"ping", {}, get("/v1/ping")},
      {"info", {}, get("/v1/info")},
      {"tabs", {}, get("/v1/tabs")},
      {"vaults", {}, get("/v1/vaults")},
      {"recent", {}, get("/v1/recent")},
      {"selection", {}, get("/v1/selection")},
      {"active", {}, get("/v1/active-note")},
      {"notes", {"-x"}, get("/v1/notes", {{"vault", "-x"}})},
      {"paths", {"v"}, get("/v1/paths", {{"vault", "v"}})},
      {"paths", {"v", "Daily/a "}, get("/v1/paths", {{"vault", "v"}, {"prefix", "Daily/a "}})},
      {"paths", {"v", ""}, get("/v1/paths", {{"vault", "v"}, {"prefix", ""}})},
      {"read", {"v", "Daily/a b.md"}, get("/v1/read", {{"vault", "v"}, {"path", "Daily/a b.md"}})},
      {"outline", {"v", "p"}, get("/v1/outline", {{"vault", "v"}, {"path", "p"}})},
      {"search", {""}, get("/v1/search", {{"q", ""}})},
      {"search",
       {"--regex", "--vault", "v", "x", "--case-sensitive"},
       get("/v1/search", {{"q", "x"}, {"vault", "v"}, {"caseSensitive", "true"}, {"regex", "true"}})},
      {"search",
       {"--vault", "a", "q", "--vault", "b", "--whole-word"},
       get("/v1/search", {{"q", "q"}, {"vault", "b"}, {"wholeWord", "true"}})},
      {"search", {"--vault", "", "q"}, get("/v1/search", {{"q", "q"}, {"vault", ""}})},
      {"create", {"v", "p", "--force"}, write("v", "p", "create", true)},
      {"update", {"v", "p"}, write("v", "p", "update", false)},
      {"append", {"--force", "v", "p", "--force"}, write("v", "p", "append", true)},
      {"edit-active", {"--force"}, write(std::nullopt, std::nullopt, "edit-active", true)},
      {"edit-active", {}, write(std::nullopt, std::nullopt, "edit-active", false)},
      // Scan faults.
      {"ping", {"--vault"}, usage("usage: --vault requires a value")},
      {"ping", {"--vault=abc"}, usage("usage: unknown flag --vault=abc")},
      {"ping", {"--json=1"}, usage("usage: unknown flag --json=1")},
      {"ping", {"--"}, usage("usage: unknown flag --")},
      {"ping", {"--Force"}, usage("usage: unknown flag --Force")},
      {"read", {"--bogus", "v", "--vault"}, usage("usage: unknown flag --bogus")},
      {"read", {"--vault", "--bogus", "v", "p"}, usage("usage: read takes no flags")},
      // Flag tests, then count tests.
      {"active", {"--force"}, usage("usage: active takes no flags")},
      {"active", {"x"}, usage("usage: active takes no arguments")},
      {"vaults", {"--regex", "x"}, usage("usage: vaults takes no flags")},
      {"notes", {}, usage("usage: notes <vault>")},
      {"notes", {"--force"}, usage("usage: notes takes no flags")},
      {"paths", {}, usage("usage: paths <vault> [<prefix>]")},
      {"paths", {"v", "a", "b"}, usage("usage: paths <vault> [<prefix>]")},
      {"paths", {"v", "--regex"}, usage("usage: paths takes no flags")},
      {"outline", {"v"}, usage("usage: outline <vault> <path>")},
      {"search", {"--force"}, usage("usage: search does not take --force")},
      {"search",
       {"two", "words"},
       usage("usage: search <query> [--vault v] [--case-sensitive] [--whole-word] [--regex]")},
      {"create", {"v"}, usage("usage: create <vault> <path>")},
      {"create", {"--vault", "v", "p"}, usage("usage: create takes no such flags")},
      {"append", {"--regex"}, usage("usage: append takes no such flags")},
      {"edit-active", {"x"}, usage("usage: edit-active [--force]")},
      {"edit-active", {"--whole-word"}, usage("usage: edit-active takes no such flags")},
      {"bogus", {}, usage("usage: unknown subcommand bogus")},
      {"bogus", {"--x"}, usage("usage: unknown flag --x")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan(c.name, c.args), c.expected) << c.name << " with " << c.args.size() << " args";
  }
}

TEST(PlanRequest, PrecedenceExample) {
  EXPECT_EQ(plan("read", {"a", "b", "c", "--vault", "v", "--bogus"}), usage("usage: unknown flag --bogus"));
  EXPECT_EQ(plan("read", {"a", "b", "c", "--vault", "v"}), usage("usage: read takes no flags"));
  EXPECT_EQ(plan("read", {"a", "b", "c"}), usage("usage: read <vault> <path>"));
}

TEST(RejectAllFlags, OnlyAnEmptySetPasses) {
  EXPECT_FALSE(reject_all_flags("active", FlagSet{}));
  FlagSet with_vault;
  with_vault[*ledrix::cli::find_flag("--vault")] = "";
  EXPECT_EQ(reject_all_flags("active", with_vault), Usage{"usage: active takes no flags"});
}

TEST(FormUrlencode, WhatwgSerializer) {
  const Pairs pairs = {{"vault", "abc"}, {"path", "Daily/my note.md"}};
  EXPECT_EQ(form_urlencode(pairs), "vault=abc&path=Daily%2Fmy+note.md");
  EXPECT_EQ(form_urlencode(Pairs{{"q", "a+b"}, {"regex", "true"}}), "q=a%2Bb&regex=true");
  EXPECT_EQ(form_urlencode(Pairs{{"q", "*-._~!'()%&=\t"}}), "q=*-._%7E%21%27%28%29%25%26%3D%09");
  EXPECT_EQ(form_urlencode(Pairs{{"q", "\xC3\xA9\xE2\x80\x94"}}), "q=%C3%A9%E2%80%94");
  EXPECT_EQ(form_urlencode(Pairs{{"q", ""}}), "q=");
}

TEST(GetTarget, QueryOnlyWhenThereArePairs) {
  EXPECT_EQ(get_target(GetPlan{"/v1/ping", {}}), "/v1/ping");
  EXPECT_EQ(get_target(GetPlan{"/v1/read", {{"vault", "abc"}, {"path", "Daily/my note.md"}}}),
            "/v1/read?vault=abc&path=Daily%2Fmy+note.md");
}

TEST(WriteBody, CompactSortedMembersWithUnescapedUtf8) {
  EXPECT_EQ(write_body(WritePlan{"v", "a/b.md", "update", false}, "line 1\r\n\t\"q\" \\ \x01 \xC3\xA9\xE2\x86\x92"),
            "{\"content\":\"line 1\\r\\n\\t\\\"q\\\" \\\\ \\u0001 \xC3\xA9\xE2\x86\x92\",\"force\":false,"
            "\"op\":\"update\",\"path\":\"a/b.md\",\"vault\":\"v\"}");
  EXPECT_EQ(write_body(WritePlan{std::nullopt, std::nullopt, "edit-active", true}, ""),
            "{\"content\":\"\",\"force\":true,\"op\":\"edit-active\",\"path\":null,\"vault\":null}");
}

TEST(WriteBody, LargeContentSurvivesChunking) {
  std::string content(300000, 'x');
  content[150000] = '\n';
  const WritePlan plan{"v", "p", "create", false};
  const std::string body = write_body(plan, content);
  EXPECT_EQ(body.size(), write_body(plan, "").size() + content.size() + 1);
  EXPECT_EQ(body.substr(12 + 150000, 2), "\\n");
}

}  // namespace
