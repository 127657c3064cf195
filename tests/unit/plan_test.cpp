/*
 * Checks how a subcommand name and its arguments become either a request plan or a usage error,
 * and how a plan becomes the target and JSON body to be sent. The two large tables compare whole
 * results, so endpoints, the order of members and the exact wording of messages are all fixed by
 * them. The later tests start from plans written by hand, which keeps the encoding checks
 * independent of the argument rules. Small helpers build the expected values.
 */
#include <gtest/gtest.h>

#include "ledrix_lib/cli_client.hpp"

namespace {

using namespace ledrix::cli_client;
using Pairs = std::vector<std::pair<std::string, std::string>>;

PlanResult plan(std::string_view name, std::vector<std::string> args) { return plan_request(name, args); }

// The pairs are compared in order, so a row lists them as they will stand in the query, still
// unencoded.
PlanResult get(std::string endpoint, Pairs query = {}) {
  return RequestPlan{GetPlan{std::move(endpoint), std::move(query)}};
}
// Leaves the revision at its default; expected plans that carry one are built by revised, which in
// turn fixes force to false.
PlanResult write(std::optional<std::string> vault, std::optional<std::string> path, std::string op, bool force) {
  return RequestPlan{WritePlan{std::move(vault), std::move(path), std::move(op), force}};
}
// A usage error is another alternative of the same result type, so a row that expects an error
// also fails when a plan comes back.
PlanResult usage(std::string m) { return Usage{std::move(m)}; }
PlanResult revised(std::optional<std::string> vault, std::optional<std::string> path, std::string op,
                   std::string revision) {
  return RequestPlan{WritePlan{std::move(vault), std::move(path), std::move(op), false, std::move(revision)}};
}
// A value may be text or a boolean, so false here ends up as a bare JSON false and not as a
// string. The content flag says that the body also carries a text, which is not among the members
// because it is supplied later.
PlanResult post(std::string endpoint, std::vector<std::pair<std::string, PostPlan::Value>> members,
                bool content = false) {
  return RequestPlan{PostPlan{std::move(endpoint), std::move(members), content}};
}

// Arguments are scanned before the subcommand's own rules apply. A flag that takes a value
// consumes the next argument whatever it looks like: in "--vault --bogus v p" the word --bogus is
// the vault, so the complaint is that read takes no flags. Only a double dash marks a flag, which
// makes -x a plain argument. The scan also comes before the name is looked up, so "bogus --x"
// reports the flag.
TEST(PlanRequest, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    PlanResult expected;
  };
  // Search pairs come out in a fixed order, q and vault first, however the flags were typed, and
  // switches that were not given are left out. When --vault is repeated the last one counts, so a
  // then b gives b. Empty arguments are kept: an empty prefix is sent as an empty pair, while a
  // missing prefix sends no pair at all.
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

// In the bodies of replace, patch, move and delete, force is present even when false, and replace
// treats all the same way; ifRevision appears only when it was given. The new text of replace may
// be empty. Without a position flag patch says append, and its text is not part of the plan, which
// only has the content flag set.
TEST(PlanRequest, BoundedReadsEditsAndTheGraph) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    PlanResult expected;
  };
  // Expected by two rows: one with the heading missing, and one giving --prepend and --replace
  // together, which exclude each other.
  const std::string patch_usage =
      "usage: patch <vault> <path> <heading> [--prepend | --replace] [--force] [--if-revision R]";
  // Numbers are plain digits: a sign, a trailing letter or an empty value is refused with the
  // message that names the range. Leading zeros are dropped, so 0010000 is sent as 10000, the
  // highest limit, and 10001 fails. The offset accepts 9007199254740991, which is 2^53 - 1, while
  // a value of twenty nines exceeds 64 bits and gets the same message as -1. The pairs are sent as
  // limit, offset, context regardless of the order typed.
  const std::vector<Case> cases = {
      // Paged search: the numbers are checked and sent in plain decimal.
      {"search",
       {"q", "--context", "0", "--limit", "0010000", "--offset", "0"},
       get("/v1/search", {{"q", "q"}, {"limit", "10000"}, {"offset", "0"}, {"context", "0"}})},
      {"search",
       {"q", "--limit", "1", "--context", "20"},
       get("/v1/search", {{"q", "q"}, {"limit", "1"}, {"context", "20"}})},
      {"search",
       {"q", "--offset", "9007199254740991"},
       get("/v1/search", {{"q", "q"}, {"offset", "9007199254740991"}})},
      {"search", {"q", "--limit", "0"}, usage("usage: --limit takes a whole number from 1 to 10000")},
      {"search", {"q", "--limit", "10001"}, usage("usage: --limit takes a whole number from 1 to 10000")},
      {"search", {"q", "--limit", "+5"}, usage("usage: --limit takes a whole number from 1 to 10000")},
      {"search", {"q", "--limit", "5x"}, usage("usage: --limit takes a whole number from 1 to 10000")},
      {"search", {"q", "--limit", ""}, usage("usage: --limit takes a whole number from 1 to 10000")},
      {"search", {"q", "--offset", "-1"}, usage("usage: --offset takes a whole number from 0 up")},
      {"search", {"q", "--offset", "99999999999999999999"}, usage("usage: --offset takes a whole number from 0 up")},
      {"search", {"q", "--context", "21"}, usage("usage: --context takes a whole number from 0 to 20")},
      {"search", {"q", "--limit"}, usage("usage: --limit requires a value")},
      {"search", {"q", "--all"}, usage("usage: search does not take --all")},
      {"search", {"q", "--if-revision", "r"}, usage("usage: search does not take --if-revision")},
      // Bounded reads and the graph.
      {"section", {"v", "p", "## A b"}, get("/v1/section", {{"vault", "v"}, {"path", "p"}, {"heading", "## A b"}})},
      {"lines", {"v", "p", "3", "9"}, get("/v1/lines", {{"vault", "v"}, {"path", "p"}, {"from", "3"}, {"to", "9"}})},
      {"links", {"v", "p"}, get("/v1/links", {{"vault", "v"}, {"path", "p"}})},
      {"backlinks", {"v", "p"}, get("/v1/backlinks", {{"vault", "v"}, {"path", "p"}})},
      {"properties", {"v", "p"}, get("/v1/properties", {{"vault", "v"}, {"path", "p"}})},
      {"tags", {}, get("/v1/tags")},
      {"tags", {"--vault", "v"}, get("/v1/tags", {{"vault", "v"}})},
      {"tagged", {"#a/b", "--vault", "v"}, get("/v1/tagged", {{"tag", "#a/b"}, {"vault", "v"}})},
      {"section", {"v", "p"}, usage("usage: section <vault> <path> <heading>")},
      {"section", {"v", "p", "h", "--vault", "v"}, usage("usage: section takes no flags")},
      {"lines", {"v", "p", "3"}, usage("usage: lines <vault> <path> <from> <to>")},
      {"lines", {"v", "p", "1", "2", "3"}, usage("usage: lines <vault> <path> <from> <to>")},
      {"backlinks", {"v"}, usage("usage: backlinks <vault> <path>")},
      {"tags", {"x"}, usage("usage: tags [--vault v]")},
      {"tags", {"--force"}, usage("usage: tags does not take --force")},
      {"tagged", {}, usage("usage: tagged <tag> [--vault v]")},
      {"tagged", {"t", "--regex"}, usage("usage: tagged does not take --regex")},
      // Revisions on the writes of /v1/write.
      {"update", {"v", "p", "--if-revision", "r1"}, revised("v", "p", "update", "r1")},
      {"append", {"--if-revision", "", "v", "p"}, revised("v", "p", "append", "")},
      {"edit-active", {"--if-revision", "r"}, revised(std::nullopt, std::nullopt, "edit-active", "r")},
      {"create", {"v", "p", "--if-revision", "r"}, usage("usage: create takes no such flags")},
      {"update", {"v", "p", "--all"}, usage("usage: update takes no such flags")},
      {"edit-active", {"--prepend"}, usage("usage: edit-active takes no such flags")},
      // Writes to their own endpoints.
      {"replace",
       {"v", "p", "old", ""},
       post("/v1/replace",
            {{"vault", "v"}, {"path", "p"}, {"old", "old"}, {"new", ""}, {"force", false}, {"all", false}})},
      {"replace",
       {"--all", "v", "p", "a", "b", "--force", "--if-revision", "r"},
       post("/v1/replace", {{"vault", "v"},
                            {"path", "p"},
                            {"old", "a"},
                            {"new", "b"},
                            {"force", true},
                            {"all", true},
                            {"ifRevision", "r"}})},
      {"replace",
       {"v", "p", "a"},
       usage("usage: replace <vault> <path> <old> <new> [--all] [--force] [--if-revision R]")},
      {"replace", {"v", "p", "a", "b", "--prepend"}, usage("usage: replace takes no such flags")},
      {"patch",
       {"v", "p", "# H"},
       post("/v1/patch", {{"vault", "v"}, {"path", "p"}, {"heading", "# H"}, {"force", false}, {"position", "append"}},
            true)},
      {"patch",
       {"v", "p", "# H", "--prepend", "--if-revision", "r"},
       post("/v1/patch",
            {{"vault", "v"},
             {"path", "p"},
             {"heading", "# H"},
             {"force", false},
             {"position", "prepend"},
             {"ifRevision", "r"}},
            true)},
      {"patch",
       {"v", "p", "# H", "--replace", "--force"},
       post("/v1/patch", {{"vault", "v"}, {"path", "p"}, {"heading", "# H"}, {"force", true}, {"position", "replace"}},
            true)},
      {"patch", {"v", "p", "# H", "--prepend", "--replace"}, usage(patch_usage)},
      {"patch", {"v", "p"}, usage(patch_usage)},
      {"patch", {"v", "p", "h", "--all"}, usage("usage: patch takes no such flags")},
      {"move",
       {"v", "a.md", "b/a.md"},
       post("/v1/move", {{"vault", "v"}, {"from", "a.md"}, {"to", "b/a.md"}, {"force", false}})},
      {"move", {"v", "a.md"}, usage("usage: move <vault> <from> <to> [--force]")},
      {"move", {"v", "a", "b", "--if-revision", "r"}, usage("usage: move takes no such flags")},
      {"delete", {"v", "p", "--force"}, post("/v1/delete", {{"vault", "v"}, {"path", "p"}, {"force", true}})},
      {"delete", {"v"}, usage("usage: delete <vault> <path> [--force]")},
      {"delete", {"v", "p", "--vault", "w"}, usage("usage: delete takes no such flags")},
      // The subcommands that take no flags take none of the new ones either.
      {"read", {"v", "p", "--limit", "5"}, usage("usage: read takes no flags")},
      {"notes", {"v", "--offset", "1"}, usage("usage: notes takes no flags")},
      {"outline", {"v", "p", "--context", "1"}, usage("usage: outline takes no flags")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan(c.name, c.args), c.expected) << c.name << " with " << c.args.size() << " args";
  }
}

// One call with three faults loses one at a time. The unknown flag is reported first, although it
// stands last; without it the complaint is about a known flag that read does not take; with no
// flags left, the count of three arguments where two are wanted is reported.
TEST(PlanRequest, PrecedenceExample) {
  EXPECT_EQ(plan("read", {"a", "b", "c", "--vault", "v", "--bogus"}), usage("usage: unknown flag --bogus"));
  EXPECT_EQ(plan("read", {"a", "b", "c", "--vault", "v"}), usage("usage: read takes no flags"));
  EXPECT_EQ(plan("read", {"a", "b", "c"}), usage("usage: read <vault> <path>"));
}

TEST(RejectAllFlags, OnlyAnEmptySetPasses) {
  EXPECT_FALSE(reject_all_flags("active", FlagSet{}));
  FlagSet with_vault;
  // The value is empty on purpose: a flag counts as given by being in the set, whatever its value.
  with_vault[*ledrix::cli::find_flag("--vault")] = "";
  EXPECT_EQ(reject_all_flags("active", with_vault), Usage{"usage: active takes no flags"});
}

// A space becomes + and a real plus becomes %2B, so the two stay distinct when decoded. The slash
// in a path is encoded as well.
TEST(FormUrlencode, WhatwgSerializer) {
  const Pairs pairs = {{"vault", "abc"}, {"path", "Daily/my note.md"}};
  EXPECT_EQ(form_urlencode(pairs), "vault=abc&path=Daily%2Fmy+note.md");
  EXPECT_EQ(form_urlencode(Pairs{{"q", "a+b"}, {"regex", "true"}}), "q=a%2Bb&regex=true");
  // Besides letters and digits only * - . _ stay as they are. The tilde, exclamation mark, quote
  // and parentheses are encoded, which many other URL encoders leave alone.
  EXPECT_EQ(form_urlencode(Pairs{{"q", "*-._~!'()%&=\t"}}), "q=*-._%7E%21%27%28%29%25%26%3D%09");
  // Text outside ASCII is encoded byte by byte from its UTF-8 form, so the two characters here
  // give two and three escapes.
  EXPECT_EQ(form_urlencode(Pairs{{"q", "\xC3\xA9\xE2\x80\x94"}}), "q=%C3%A9%E2%80%94");
  EXPECT_EQ(form_urlencode(Pairs{{"q", ""}}), "q=");
}

// Without pairs there must be no trailing question mark either.
TEST(GetTarget, QueryOnlyWhenThereArePairs) {
  EXPECT_EQ(get_target(GetPlan{"/v1/ping", {}}), "/v1/ping");
  EXPECT_EQ(get_target(GetPlan{"/v1/read", {{"vault", "abc"}, {"path", "Daily/my note.md"}}}),
            "/v1/read?vault=abc&path=Daily%2Fmy+note.md");
}

TEST(WriteBody, CompactSortedMembersWithUnescapedUtf8) {
  EXPECT_EQ(write_body(WritePlan{"v", "a/b.md", "update", false}, "line 1\r\n\t\"q\" \\ \x01 \xC3\xA9\xE2\x86\x92"),
            "{\"content\":\"line 1\\r\\n\\t\\\"q\\\" \\\\ \\u0001 \xC3\xA9\xE2\x86\x92\",\"force\":false,"
            "\"op\":\"update\",\"path\":\"a/b.md\",\"vault\":\"v\"}");
  // A missing vault or path is written as null and not left out.
  EXPECT_EQ(write_body(WritePlan{std::nullopt, std::nullopt, "edit-active", true}, ""),
            "{\"content\":\"\",\"force\":true,\"op\":\"edit-active\",\"path\":null,\"vault\":null}");
}

TEST(WriteBody, RevisionOnlyWhenGiven) {
  // The revision takes its alphabetical place between force and op. Unlike vault and path it is
  // omitted when absent, as the exact bodies in the test above show.
  EXPECT_EQ(write_body(WritePlan{"v", "p", "append", false, "0123abcd"}, "x"),
            "{\"content\":\"x\",\"force\":false,\"ifRevision\":\"0123abcd\",\"op\":\"append\",\"path\":\"p\","
            "\"vault\":\"v\"}");
}

TEST(PostBody, MembersInOrderWithContentFirst) {
  // These members keep the order of the plan and are not sorted, unlike those of write_body:
  // sorting would put force first.
  const PostPlan move{"/v1/move", {{"vault", "v"}, {"from", "a \"b\".md"}, {"to", "c.md"}, {"force", false}}, false};
  EXPECT_EQ(post_body(move), "{\"vault\":\"v\",\"from\":\"a \\\"b\\\".md\",\"to\":\"c.md\",\"force\":false}");
  const auto request = make_request(move, "t");
  EXPECT_TRUE(request.post);
  EXPECT_EQ(request.target, "/v1/move");
  EXPECT_EQ(request.body, post_body(move));
  // With no content the body is complete as it stands, and this marker says that no string has to
  // be inserted.
  EXPECT_EQ(request.json_string_at, ledrix::loopback_http::Request::NO_JSON_STRING);

  const PostPlan patch{"/v1/patch", {{"heading", "H"}, {"force", true}}, true};
  EXPECT_EQ(post_body(patch, "a\nb"), "{\"content\":\"a\\nb\",\"heading\":\"H\",\"force\":true}");
  // With content, body holds only the JSON around the text, and json_string_at is the offset where
  // the quoted text belongs. Here it is 11, the length of {"content": including the colon. The
  // text itself is kept apart and unescaped, so joining the parts without encoding it would not
  // give valid JSON.
  const auto streamed = make_request(patch, "t", "a\nb");
  EXPECT_EQ(streamed.body.substr(0, streamed.json_string_at), "{\"content\":");
  EXPECT_EQ(streamed.body.substr(streamed.json_string_at), ",\"heading\":\"H\",\"force\":true}");
  EXPECT_EQ(streamed.json_string, "a\nb");
  EXPECT_TRUE(sends_content(RequestPlan{patch}));
  EXPECT_FALSE(sends_content(RequestPlan{move}));
}

TEST(WriteBody, LargeContentSurvivesChunking) {
  std::string content(300000, 'x');
  // A single character that needs escaping, far into the text: it grows from one byte to two,
  // which is the + 1 in the size check.
  content[150000] = '\n';
  const WritePlan plan{"v", "p", "create", false};
  const std::string body = write_body(plan, content);
  EXPECT_EQ(body.size(), write_body(plan, "").size() + content.size() + 1);
  // The text starts at offset 12, after {"content": and its opening quote, so the newline at index
  // 150000 is found at 12 + 150000. Finding it there shows that nothing before it was lost or
  // repeated.
  EXPECT_EQ(body.substr(12 + 150000, 2), "\\n");
}

}  // namespace
