// The MCP message handler and tool table of ledrix-mcp, with a scripted app
// in place of the loopback exchange.

#include "ledrix_mcp/server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <deque>

#include "discovery_file.hpp"
#include "foreign_listener.hpp"
#include "ledrix_mcp/tools.hpp"
#include "mock_server.hpp"
#include "temp_dir.hpp"

namespace {

namespace json = boost::json;
using namespace ledrix::mcp;
using ledrix::cli_client::RequestPlan;
using ledrix::loopback_http::Reply;

// Answers with the scripted results in order (200 {"ok":true} when none is
// left) and records each request as the command would send it.
class ScriptedApp final : public App {
 public:
  // The plan is turned into the full request with a fixed token, so tests can check the target,
  // the body and the authorization as they would go out. Recording comes before the script is
  // looked at, so a request counts whatever its answer is.
  AppResult send(const RequestPlan& plan, std::string content) override {
    requests.push_back(ledrix::cli_client::make_request(plan, "tok", std::move(content)));
    if (script.empty()) return Reply{200, "{\"ok\":true}", true};
    // The answer is moved out before the pop, which destroys the front element.
    AppResult next = std::move(script.front());
    script.pop_front();
    return next;
  }
  // Each request uses up one entry. An answer left over from one call would be given to the next,
  // so tests push just what the coming call needs.
  std::deque<AppResult> script;
  std::vector<ledrix::loopback_http::Request> requests;
};

class Handler : public ::testing::Test {
 protected:
  // The reply to `line`, parsed; null when there is none. Every reply is
  // exactly one line of JSON.
  json::value send(std::string_view line) {
    // The reply is an optional: a line that calls for no answer gives an empty one, which becomes
    // JSON null here. No real reply can be mistaken for it, since those are objects.
    auto reply = server.handle_line(line);
    if (!reply) return nullptr;
    EXPECT_EQ(reply->find('\n'), std::string::npos);
    json::error_code ec;
    json::value v = json::parse(*reply, ec);
    // After a failed parse v is null and the at() below throws, so a broken reply fails the test
    // in either way; this line also prints what was received.
    EXPECT_FALSE(ec) << *reply;
    EXPECT_EQ(v.at("jsonrpc"), "2.0");
    return v;
  }

  // The arguments are pasted in as raw JSON, so a test can pass an array, null or a wrong type. A
  // tool that fails still answers with a result, marked by isError, so a missing result here means
  // that the call was refused as a protocol error.
  json::value call(std::string_view tool, std::string_view arguments = "{}") {
    const std::string line = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":")" + std::string(tool) +
                             R"(","arguments":)" + std::string(arguments) + "}}";
    json::value reply = send(line);
    EXPECT_TRUE(reply.as_object().contains("result")) << json::serialize(reply);
    return reply.at("result");
  }

  // Looks at the first content item and throws if there is none.
  static std::string text_of(const json::value& result) {
    return std::string(result.at("content").at(0).at("text").as_string());
  }

  ScriptedApp app;
  ServerOptions options;
  // The server must come after the app and the options it is built from, because members are
  // initialized in the order of their declaration.
  Server server{app, options};
};

// Four layers are told apart by code: text that does not parse, JSON that is no valid request, a
// method that does not exist, and params that do not fit.
TEST_F(Handler, MalformedLinesGetTheirErrorAndTheServerGoesOn) {
  struct Case {
    std::string name;
    std::string line;
    int code;
    // The id the reply must carry, or null where the line has none that can be used.
    json::value id;
  };
  // An array opened 100000 times and never closed. A parser that recursed without a limit could
  // run out of stack on it.
  const std::string deep_array(100000, '[');
  // The arrays alone reach MAX_JSON_DEPTH, and the two objects around them go past it. Everything
  // is closed again, so the id 1 can still be read from the line, unlike in the row with the bare
  // brackets.
  const std::string deep_params = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":)" +
                                  std::string(MAX_JSON_DEPTH, '[') + std::string(MAX_JSON_DEPTH, ']') + "}}";
  // Usable ids are strings and integers that fit 64 bits: the largest unsigned and the smallest
  // signed value come back unchanged, while a fraction, a boolean, null or a number too large for
  // an integer is an invalid request with a null id. If another member is at fault, such as
  // jsonrpc or method, a good id is still returned. Params that are no object are refused even for
  // ping, which has no use for them. A batch is refused as a whole, with one reply and not a list.
  const std::vector<Case> cases = {
      {"not json", "hello", PARSE_ERROR, nullptr},
      {"truncated", R"({"jsonrpc":"2.0","id":1,"method":"pi)", PARSE_ERROR, nullptr},
      {"two values", R"({"jsonrpc":"2.0","id":1,"method":"ping"} {})", PARSE_ERROR, nullptr},
      {"trailing comma", R"({"jsonrpc":"2.0","id":1,"method":"ping",})", PARSE_ERROR, nullptr},
      {"invalid utf-8 in a string", "{\"jsonrpc\":\"2.0\",\"id\":\"\xFF\",\"method\":\"ping\"}", PARSE_ERROR, nullptr},
      {"invalid utf-8 outside", "\xC3\x28", PARSE_ERROR, nullptr},
      {"lone surrogate escape", R"({"jsonrpc":"2.0","id":"\ud800","method":"ping"})", PARSE_ERROR, nullptr},
      {"nul byte", std::string("{\"jsonrpc\":\"2.0\",\"id\":1,\0\"method\":\"ping\"}", 40), PARSE_ERROR, nullptr},
      {"deep nesting", deep_array, PARSE_ERROR, nullptr},
      {"nesting past the limit in params", deep_params, PARSE_ERROR, 1},
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", INVALID_REQUEST, nullptr},
      {"empty batch", "[]", INVALID_REQUEST, nullptr},
      {"a number", "42", INVALID_REQUEST, nullptr},
      {"a string", R"("ping")", INVALID_REQUEST, nullptr},
      {"null", "null", INVALID_REQUEST, nullptr},
      {"no jsonrpc", R"({"id":3,"method":"ping"})", INVALID_REQUEST, 3},
      {"jsonrpc 1.0", R"({"jsonrpc":"1.0","id":"a","method":"ping"})", INVALID_REQUEST, "a"},
      {"jsonrpc as a number", R"({"jsonrpc":2.0,"id":4,"method":"ping"})", INVALID_REQUEST, 4},
      {"no method", R"({"jsonrpc":"2.0","id":5})", INVALID_REQUEST, 5},
      {"method a number", R"({"jsonrpc":"2.0","id":6,"method":12})", INVALID_REQUEST, 6},
      {"method null", R"({"jsonrpc":"2.0","id":6,"method":null})", INVALID_REQUEST, 6},
      {"id null", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", INVALID_REQUEST, nullptr},
      {"id an object", R"({"jsonrpc":"2.0","id":{},"method":"ping"})", INVALID_REQUEST, nullptr},
      {"id a boolean", R"({"jsonrpc":"2.0","id":true,"method":"ping"})", INVALID_REQUEST, nullptr},
      {"id a fraction", R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", INVALID_REQUEST, nullptr},
      {"id a huge integer", R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"})", INVALID_REQUEST,
       nullptr},
      {"id a huge exponent", R"({"jsonrpc":"2.0","id":1e999999,"method":"ping"})", INVALID_REQUEST, nullptr},
      {"params an array", R"({"jsonrpc":"2.0","id":8,"method":"ping","params":[]})", INVALID_PARAMS, 8},
      {"params a string", R"({"jsonrpc":"2.0","id":8,"method":"tools/list","params":"x"})", INVALID_PARAMS, 8},
      {"unknown method", R"({"jsonrpc":"2.0","id":9,"method":"prompts/list"})", METHOD_NOT_FOUND, 9},
      {"tools/call without a name", R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{}})", INVALID_PARAMS,
       10},
      {"tools/call name a number", R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":1}})",
       INVALID_PARAMS, 10},
      {"unknown tool", R"({"jsonrpc":"2.0","id":"u","method":"tools/call","params":{"name":"rm"}})", INVALID_PARAMS,
       "u"},
      {"largest id", R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"nope"})", METHOD_NOT_FOUND,
       18446744073709551615ULL},
      {"negative id", R"({"jsonrpc":"2.0","id":-9223372036854775808,"method":"nope"})", METHOD_NOT_FOUND, INT64_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::value reply = send(c.line);
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply.at("error").at("code"), c.code);
    EXPECT_TRUE(reply.at("error").at("message").is_string());
    EXPECT_EQ(reply.at("id"), c.id);
    // A ping after each bad line shows that it left nothing behind in the server. The string id
    // makes sure that this reply belongs to the ping.
    EXPECT_EQ(send(R"({"jsonrpc":"2.0","id":"next","method":"ping"})"),
              json::parse(R"({"jsonrpc":"2.0","id":"next","result":{}})"));
  }
  // None of these lines may reach the app, not even those that name a tool call.
  EXPECT_TRUE(app.requests.empty());
}

// A message without an id is a notification and gets no answer, not even an error for an unknown
// method or for params of the wrong type. Lines that carry a result or an error are responses and
// are passed over as well.
TEST_F(Handler, NotificationsResponsesAndBlankLinesGetNoReply) {
  for (const std::string_view line : {
           R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
           R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})",
           R"({"jsonrpc":"2.0","method":"no/such/notification","params":[1]})",
           R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"ping"}})",
           R"({"jsonrpc":"2.0","id":1,"result":{}})",
           R"({"jsonrpc":"2.0","id":2,"error":{"code":1,"message":"x"}})",
           "",
           "  \t\r",
       }) {
    EXPECT_TRUE(send(line).is_null()) << line;
  }
  // One of the lines above is a tools/call for ping without an id. It must not run the tool
  // either, since nobody could receive the outcome.
  EXPECT_TRUE(app.requests.empty());
  // A line ended by CR LF is still one message.
  EXPECT_EQ(send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r").at("result"), json::object{});
}

// A version that the server does not know is no error: it answers with the newest handshake
// version, and the client decides whether to go on. A version given as a number, such as 20250618,
// is treated like one that was left out.
TEST_F(Handler, InitializeAnswersTheAskedVersionOrTheNewest) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2025-11-25"})", "2025-11-25"},
      {R"({"protocolVersion":"2024-11-05"})", "2025-11-25"},
      {R"({"protocolVersion":20250618})", "2025-11-25"},
      {"{}", "2025-11-25"},
  };
  for (const auto& [params, expected] : cases) {
    const json::value reply = send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)" + params + "}");
    const json::value& result = reply.at("result");
    EXPECT_EQ(result.at("protocolVersion"), expected.c_str()) << params;
    EXPECT_EQ(result.at("serverInfo").at("name"), "ledrix-mcp");
    EXPECT_TRUE(result.at("serverInfo").at("version").is_string());
    // Clients use the capabilities to decide which lists to ask for, so both have to be announced
    // with every version.
    EXPECT_TRUE(result.at("capabilities").as_object().contains("tools"));
    EXPECT_TRUE(result.at("capabilities").as_object().contains("resources"));
  }
}

// Checks the table as a client sees it, and then the same table through a second server that is
// limited to reading.
TEST_F(Handler, ToolListHasWellFormedSchemasAndReadOnlyLeavesOutTheWrites) {
  const json::value all = send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})").at("result").at("tools");
  // The 27 tools are 19 that read and 8 that write. A new tool changes this count and one of the
  // other two below.
  ASSERT_EQ(all.as_array().size(), 27U);
  std::size_t writes = 0;
  for (const json::value& tool : all.as_array()) {
    const std::string name(tool.at("name").as_string());
    SCOPED_TRACE(name);
    // Names are limited to lower-case letters and underscores; a digit, a hyphen or a capital
    // fails here.
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string::npos);
    EXPECT_FALSE(tool.at("description").as_string().empty());
    const json::object& schema = tool.at("inputSchema").as_object();
    EXPECT_EQ(schema.at("type"), "object");
    EXPECT_EQ(schema.at("additionalProperties"), false);
    // The member may be missing for a tool that needs nothing. Where it is present, each name must
    // also be a declared property: with additionalProperties false, a required but undeclared
    // argument could never be supplied correctly.
    if (const json::value* required = schema.if_contains("required")) {
      for (const json::value& member : required->as_array()) {
        EXPECT_TRUE(schema.at("properties").as_object().contains(member.as_string()));
      }
    }
    const json::object& hints = tool.at("annotations").as_object();
    const bool read_only = hints.at("readOnlyHint").as_bool();
    if (!read_only) ++writes;
    // The destructive hint has a meaning only for tools that write, so it must be present on those
    // and absent from the others.
    EXPECT_EQ(hints.contains("destructiveHint"), !read_only);
    // These six can change or remove text that is already there. The other two writing tools,
    // create_note and append_to_note, add text and must say false. A new writing tool has to be
    // sorted into one of the two groups here.
    const bool destructive = name == "update_note" || name == "edit_active_note" || name == "replace_in_note" ||
                             name == "patch_note" || name == "move_note" || name == "delete_note";
    if (!read_only) {
      EXPECT_EQ(hints.at("destructiveHint"), destructive);
    }
  }
  EXPECT_EQ(writes, 8U);

  ServerOptions read_only;
  read_only.read_only = true;
  // A second server on the same app, so the check for no requests at the end holds for both of
  // them.
  Server guarded(app, read_only);
  const json::value listed =
      json::parse(*guarded.handle_line(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")).at("result").at("tools");
  EXPECT_EQ(listed.as_array().size(), 19U);
  for (const json::value& tool : listed.as_array()) EXPECT_EQ(tool.at("annotations").at("readOnlyHint"), true);
  // The arguments are complete and valid, so the mode alone is the reason for the refusal. A
  // client may still call a tool that the list no longer shows, which is why leaving it out of the
  // list is not enough.
  const json::value refused = json::parse(
      *guarded.handle_line(R"({"jsonrpc":"2.0","id":2,"method":"tools/call",)"
                           R"("params":{"name":"create_note","arguments":{"vault":"v","path":"p","content":""}}})"));
  EXPECT_EQ(refused.at("result").at("isError"), true);
  // The message names the flag so that the user can see what stands in the way.
  EXPECT_NE(text_of(refused.at("result")).find("--read-only"), std::string::npos);
  EXPECT_TRUE(app.requests.empty());
}

// A tool call plans exactly the request of the command with the same
// arguments, and sends it as the command does.
TEST_F(Handler, EveryToolPlansTheCommandsRequest) {
  // Two descriptions of one request: a tool with JSON arguments, and a command with its words as
  // typed in a shell.
  struct Case {
    std::string tool;
    std::string arguments;
    std::string command;
    std::vector<std::string> args;
    // The note text that goes with the plan. It is kept apart from args because the command does
    // not take it as an argument.
    std::string content;
    // The query parameters the tool sends beyond the command's.
    std::vector<std::pair<std::string, std::string>> extra = {};
  };
  // The order of the JSON members does not matter, and the command's order does not depend on it.
  // A boolean that is false adds no flag, but an empty vault is passed on as a value and not
  // dropped. A search without a limit gets 100, and list_notes gets 1000. A number such as 2.0
  // counts as whole and is sent as 2. For patch_note a missing position adds no flag, while
  // prepend and replace add theirs.
  const std::vector<Case> cases = {
      {"list_vaults", "{}", "vaults", {}, ""},
      {"list_notes", R"({"vault":"v 1"})", "notes", {"v 1"}, "", {{"limit", "1000"}}},
      {"list_notes",
       R"({"vault":"v","prefix":"Daily/","limit":5,"offset":10})",
       "notes",
       {"v"},
       "",
       {{"prefix", "Daily/"}, {"limit", "5"}, {"offset", "10"}}},
      {"list_paths", R"({"vault":"v","prefix":"Daily/a "})", "paths", {"v", "Daily/a "}, ""},
      {"read_note", R"({"vault":"v","path":"Daily/a b+c&d=é.md"})", "read", {"v", "Daily/a b+c&d=é.md"}, ""},
      {"get_outline", R"({"path":"p","vault":"v"})", "outline", {"v", "p"}, ""},
      {"search_notes", R"({"query":"x y"})", "search", {"x y", "--limit", "100"}, ""},
      {"search_notes",
       R"({"regex":true,"wholeWord":false,"vault":"v","query":"a.b","caseSensitive":true})",
       "search",
       {"a.b", "--vault", "v", "--case-sensitive", "--regex", "--limit", "100"},
       ""},
      {"search_notes",
       R"({"query":"q","wholeWord":true,"vault":"","limit":10000,"offset":200,"context":2.0})",
       "search",
       {"q", "--vault", "", "--whole-word", "--limit", "10000", "--offset", "200", "--context", "2"},
       ""},
      {"read_section", R"({"vault":"v","path":"p","heading":"A::B"})", "section", {"v", "p", "A::B"}, ""},
      {"read_lines", R"({"vault":"v","path":"p","from":1,"to":40})", "lines", {"v", "p", "1", "40"}, ""},
      {"get_links", R"({"vault":"v","path":"p"})", "links", {"v", "p"}, ""},
      {"get_backlinks", R"({"vault":"v","path":"p"})", "backlinks", {"v", "p"}, ""},
      {"get_properties", R"({"vault":"v","path":"p"})", "properties", {"v", "p"}, ""},
      {"list_tags", "{}", "tags", {}, ""},
      {"list_tags", R"({"vault":"v"})", "tags", {"--vault", "v"}, ""},
      {"list_tagged_notes", R"({"tag":"a/b","vault":"v"})", "tagged", {"a/b", "--vault", "v"}, ""},
      {"replace_in_note",
       R"({"vault":"v","path":"p","old":"a\n","new":"","all":true,"ifRevision":"r"})",
       "replace",
       {"v", "p", "a\n", "", "--all", "--if-revision", "r"},
       ""},
      {"patch_note", R"({"vault":"v","path":"p","heading":"H","content":"- x\n"})", "patch", {"v", "p", "H"}, "- x\n"},
      {"patch_note",
       R"({"vault":"v","path":"p","heading":"H","content":"","position":"replace","force":true})",
       "patch",
       {"v", "p", "H", "--replace", "--force"},
       ""},
      {"patch_note",
       R"({"vault":"v","path":"p","heading":"H","content":"y","position":"prepend","ifRevision":"r"})",
       "patch",
       {"v", "p", "H", "--prepend", "--if-revision", "r"},
       "y"},
      {"move_note", R"({"vault":"v","from":"a.md","to":"b/a.md"})", "move", {"v", "a.md", "b/a.md"}, ""},
      {"delete_note", R"({"vault":"v","path":"p","force":true})", "delete", {"v", "p", "--force"}, ""},
      {"get_active_note", "{}", "active", {}, ""},
      {"list_tabs", "{}", "tabs", {}, ""},
      {"get_selection", "{}", "selection", {}, ""},
      {"list_recent", "{}", "recent", {}, ""},
      {"get_info", "{}", "info", {}, ""},
      {"ping", "{}", "ping", {}, ""},
      {"create_note",
       R"({"vault":"v","path":"n.md","content":"# Hi\n\"é\"\t"})",
       "create",
       {"v", "n.md"},
       "# Hi\n\"é\"\t"},
      {"update_note", R"({"vault":"v","path":"n.md","content":""})", "update", {"v", "n.md"}, ""},
      {"update_note",
       R"({"vault":"v","path":"n.md","content":"x","force":true})",
       "update",
       {"v", "n.md", "--force"},
       "x"},
      {"append_to_note",
       R"({"vault":"v","path":"n.md","content":"\n- more","force":false})",
       "append",
       {"v", "n.md"},
       "\n- more"},
      {"edit_active_note", R"({"content":"all new","force":true})", "edit-active", {"--force"}, "all new"},
      {"update_note",
       R"({"vault":"v","path":"n.md","content":"x","ifRevision":"abc"})",
       "update",
       {"v", "n.md", "--if-revision", "abc"},
       "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.arguments);
    const ToolSpec* tool = find_tool(c.tool);
    // A wrong name in the table ends the test here, before the pointer is used.
    ASSERT_NE(tool, nullptr);
    auto planned = plan_call(*tool, json::parse(c.arguments).as_object());
    ASSERT_TRUE(std::holds_alternative<PlannedCall>(planned));
    // The expected plan comes from the command's own planner and is not written out by hand, so a
    // change to a command shows up here unless the tool follows it.
    auto expected = ledrix::cli_client::plan_request(c.command, c.args);
    ASSERT_TRUE(std::holds_alternative<RequestPlan>(expected));
    // The extra parameters are put behind the command's own, in the order listed, because plans
    // are compared with the order of their query. Only a GetPlan has such a query, and the rows
    // that use extra are reads.
    if (auto* get = std::get_if<ledrix::cli_client::GetPlan>(&std::get<RequestPlan>(expected))) {
      get->query.insert(get->query.end(), c.extra.begin(), c.extra.end());
    }
    // First the planning step alone is compared, then the same arguments go through the whole
    // message handler below. A failure in just one half tells where to look.
    EXPECT_EQ(std::get<PlannedCall>(planned).plan, std::get<RequestPlan>(expected));
    EXPECT_EQ(std::get<PlannedCall>(planned).content, c.content);

    // Cleared so that the count below belongs to this call. The script is empty, so the app gives
    // its default success.
    app.requests.clear();
    EXPECT_FALSE(call(c.tool, c.arguments).as_object().contains("isError"));
    ASSERT_EQ(app.requests.size(), 1U);
    // The bytes that go out are the command's: its target, or its write
    // body with the note text escaped in.
    const auto& sent = app.requests[0];
    const RequestPlan& expected_plan = std::get<RequestPlan>(expected);
    const auto* write = std::get_if<ledrix::cli_client::WritePlan>(&expected_plan);
    const auto* post = std::get_if<ledrix::cli_client::PostPlan>(&expected_plan);
    // Writes and other posts are both sent as POST, and whatever remains is a GET.
    EXPECT_EQ(sent.post, write != nullptr || post != nullptr);
    if (write != nullptr) {
      // A WritePlan goes to one shared endpoint, with the action in its body; a PostPlan names its
      // own endpoint.
      EXPECT_EQ(sent.target, "/v1/write");
      EXPECT_EQ(ledrix::loopback_http::testing::body_as_sent(sent), ledrix::cli_client::write_body(*write, c.content));
    } else if (post != nullptr) {
      EXPECT_EQ(sent.target, post->endpoint);
      EXPECT_EQ(ledrix::loopback_http::testing::body_as_sent(sent), ledrix::cli_client::post_body(*post, c.content));
    } else {
      EXPECT_EQ(sent.target, ledrix::cli_client::get_target(std::get<ledrix::cli_client::GetPlan>(expected_plan)));
      // A read carries its arguments in the target, so its body must stay empty.
      EXPECT_EQ(sent.body, "");
    }
    // The tok is the token given to make_request by the scripted app.
    EXPECT_EQ(sent.authorization, "Bearer tok");
  }
  // One tool for each subcommand: a new subcommand without its tool fails here.
  for (const auto& subcommand : ledrix::cli::SUBCOMMANDS) {
    const auto tools = ledrix::mcp::tool_table();
    // Exactly one: zero means a subcommand without a tool, and two means that a pair of tools
    // shares one subcommand.
    EXPECT_EQ(std::count_if(tools.begin(), tools.end(), [&](const ToolSpec& t) { return t.command == &subcommand; }), 1)
        << subcommand.name;
  }
  // Values that the command would take for flags go through as values.
  call("read_note", R"({"vault":"--force","path":"--vault"})");
  // Both values begin with dashes and still end up as the vault and the path.
  EXPECT_EQ(app.requests.back().target, "/v1/read?vault=--force&path=--vault");
}

// The full message is compared, because the model reads it to correct its next call. It names the
// argument and, for numbers and choices, the values that are allowed.
TEST_F(Handler, ArgumentsThatFailTheSchemaNameTheMember) {
  // The caller chooses this name, so the message must not grow with it: 500 letters are cut to 64
  // and an ellipsis.
  const std::string long_name(500, 'k');
  struct Case {
    std::string tool;
    std::string arguments;
    std::string message;
  };
  // The ranges belong to the argument: limit runs from 1 to 10000, context from 0 to 20, offset
  // starts at 0 and line numbers at 1. An argument that exists for one tool is still unknown to
  // another, as force is for create_note. The number 1e999999 is far too large for a double, and
  // yet the complaint is that a string was expected. A numeral in quotes, "5", is not converted.
  const std::vector<Case> cases = {
      {"read_note", R"({"vault":"v"})", "missing required argument \"path\""},
      {"read_note", R"({"vault":"v","path":7})", "argument \"path\" must be a string"},
      {"search_notes", R"({"query":"q","regex":"yes"})", "argument \"regex\" must be a boolean"},
      {"search_notes", R"({"query":"q","force":true})", "unknown argument \"force\" for search_notes"},
      {"create_note", R"({"vault":"v","path":"p","content":"c","force":true})",
       "unknown argument \"force\" for create_note"},
      {"update_note", R"({"vault":"v","path":"p","content":null})", "argument \"content\" must be a string"},
      {"list_notes", R"({"vault":1e999999})", "argument \"vault\" must be a string"},
      {"ping", R"({")" + long_name + R"(":1})", "unknown argument \"" + std::string(64, 'k') + "\u2026\" for ping"},
      {"search_notes", R"({"query":"q","limit":0})", "argument \"limit\" must be a whole number from 1 to 10000"},
      {"search_notes", R"({"query":"q","limit":"5"})", "argument \"limit\" must be a whole number from 1 to 10000"},
      {"search_notes", R"({"query":"q","context":1.5})", "argument \"context\" must be a whole number from 0 to 20"},
      {"search_notes", R"({"query":"q","offset":-1})", "argument \"offset\" must be a whole number from 0 up"},
      {"list_notes", R"({"vault":"v","limit":10001})", "argument \"limit\" must be a whole number from 1 to 10000"},
      {"read_lines", R"({"vault":"v","path":"p","from":0,"to":3})",
       "argument \"from\" must be a whole number from 1 up"},
      {"read_lines", R"({"vault":"v","path":"p","from":1})", "missing required argument \"to\""},
      {"patch_note", R"({"vault":"v","path":"p","heading":"h","content":"","position":"top"})",
       "argument \"position\" must be one of append, prepend, replace"},
      {"move_note", R"({"vault":"v","from":"a","to":"b","all":true})", "unknown argument \"all\" for move_note"},
      {"ping", "[]", "arguments must be an object"},
      {"ping", "\"x\"", "arguments must be an object"},
  };
  for (const Case& c : cases) {
    // The trace shows the first 80 characters, which keeps the row with the 500 letters readable.
    SCOPED_TRACE(c.tool + " " + c.arguments.substr(0, 80));
    const json::value result = call(c.tool, c.arguments);
    EXPECT_EQ(result.at("isError"), true);
    EXPECT_EQ(text_of(result), c.message);
  }
  // Arguments are checked before anything is sent, so not one of these calls reached the app.
  EXPECT_TRUE(app.requests.empty());
  // Null arguments count as none given, so a tool without required arguments still runs.
  EXPECT_FALSE(call("ping", "null").as_object().contains("isError"));
}

// Covers how an answer from the app, or the lack of one, turns into text, an error flag and a
// structured copy.
TEST_F(Handler, RepliesBecomeToolResults) {
  struct Case {
    std::string name;
    std::string tool;
    AppResult answer;
    bool is_error;
    std::string text;
    // Without a value the member must be absent from the result, which is not the same as being
    // null.
    std::optional<std::string> structured;
  };
  const std::string vaults = R"([{"id":"v","name":"Notes","path":"/n","mode":"rw"}])";
  // Strings, null and an empty body give text alone, since structuredContent has to be an object.
  // A byte that is not UTF-8 is replaced by U+FFFD, the bytes EF BF BD, because the reply must
  // itself be valid JSON. For an error status the text is the status, a dash and the body without
  // its final line feed. A reply whose last field is false ended early and is an error even with
  // status 200, so half a list is not taken for a whole one.
  const std::vector<Case> cases = {
      {"object", "get_info", Reply{200, R"({"version":"1","writeEnabled":true})", true}, false,
       R"({"version":"1","writeEnabled":true})", R"({"version":"1","writeEnabled":true})"},
      {"array wrapped", "list_vaults", Reply{200, vaults, true}, false, vaults, R"({"vaults":)" + vaults + "}"},
      {"string", "ping", Reply{200, "\"pong\"", true}, false, "\"pong\"", std::nullopt},
      {"null", "get_active_note", Reply{200, "null", true}, false, "null", std::nullopt},
      {"number beyond a double", "get_info", Reply{200, R"({"size":[1,-1e999]})", true}, false,
       R"({"size":[1,-1e999]})", std::nullopt},
      {"not json", "ping", Reply{204, "", true}, false, "", std::nullopt},
      {"invalid utf-8 repaired", "ping", Reply{200, "\"a\xFF\"", true}, false, "\"a\xEF\xBF\xBD\"", std::nullopt},
      {"app error", "read_note", Reply{404, "{\"error\":\"no such note\"}\n", true}, true,
       "404 \u2014 {\"error\":\"no such note\"}", std::nullopt},
      {"unsaved edits", "update_note", Reply{409, "{\"error\":\"unsaved\"}", true}, true,
       "409 \u2014 {\"error\":\"unsaved\"}", std::nullopt},
      {"cut off", "list_notes", Reply{200, "", false}, true, "the reply from Ledrix was cut off before its end",
       std::nullopt},
      {"not running", "ping", Unreachable{unreachable_sentence()}, true,
       "Ledrix is not running, or agent access is disabled in Settings. Launch Ledrix and enable agent access.",
       std::nullopt},
  };
  const std::string args = R"({"vault":"v","path":"p","content":"c"})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One answer for the single call of this round.
    app.script.push_back(c.answer);
    const ToolSpec* tool = find_tool(c.tool);
    std::string arguments = "{";
    // Gives each required argument the value "x" and leaves out the optional ones, so the call
    // passes the schema and the app's answer decides the result. A length above 1 means that
    // something already follows the brace, so a comma is due: two arguments a and b give
    // {"a":"x","b":"x"}.
    for (const ArgSpec& a : tool->args) {
      if (a.required()) arguments += (arguments.size() > 1 ? ",\"" : "\"") + std::string(a.name) + "\":\"x\"";
    }
    arguments += "}";
    const json::value result = call(c.tool, arguments);
    // The contains() test comes first because at() throws on a missing member, and a good result
    // has no isError at all.
    EXPECT_EQ(result.as_object().contains("isError") && result.at("isError").as_bool(), c.is_error);
    EXPECT_EQ(text_of(result), c.text);
    if (c.structured) {
      // Compared as parsed values; the exact bytes are the subject of the protocol tests.
      EXPECT_EQ(result.at("structuredContent"), json::parse(*c.structured));
    } else {
      EXPECT_FALSE(result.as_object().contains("structuredContent"));
    }
  }
}

// A note's URI is taken apart into vault and path, and these are sent as an ordinary read.
TEST_F(Handler, NoteResourcesAreReadThroughTheReadEndpoint) {
  const json::value templates = send(R"({"jsonrpc":"2.0","id":1,"method":"resources/templates/list"})");
  EXPECT_EQ(templates.at("result").at("resourceTemplates").at(0).at("uriTemplate"), "ledrix://note/{vault}/{path}");
  EXPECT_EQ(templates.at("result").at("resourceTemplates").at(0).at("mimeType"), "text/markdown");

  // The URI is put into the JSON without escaping, so the test URIs must not hold a quote or a
  // backslash.
  auto read = [&](std::string_view uri) {
    return send(R"({"jsonrpc":"2.0","id":2,"method":"resources/read","params":{"uri":")" + std::string(uri) + "\"}}");
  };
  // Percent escapes are decoded first, and the result is encoded anew for the query. An escaped
  // and a plain slash therefore give the same target. A plus in the URI is a real plus and becomes
  // %2B, while a space becomes a plus; mixing up the two rules would read another note.
  const std::vector<std::pair<std::string, std::string>> good = {
      {"ledrix://note/v/Daily%2Fa%20b.md", "/v1/read?vault=v&path=Daily%2Fa+b.md"},
      {"ledrix://note/v/Daily/a b.md", "/v1/read?vault=v&path=Daily%2Fa+b.md"},
      {"ledrix://note/My%20Vault/%C3%A9+.md", "/v1/read?vault=My+Vault&path=%C3%A9%2B.md"},
  };
  for (const auto& [uri, target] : good) {
    app.script.push_back(Reply{200, R"({"content":"# T\n","live":false,"dirty":false})", true});
    const json::value reply = read(uri);
    EXPECT_EQ(app.requests.back().target, target);
    const json::value& item = reply.at("result").at("contents").at(0);
    // The URI comes back as it was asked for and not in a normalized form, so a client can match
    // the answer to its request.
    EXPECT_EQ(item.at("uri"), uri.c_str());
    EXPECT_EQ(item.at("mimeType"), "text/markdown");
    // The text is the note itself, taken from the content member, and not the JSON around it as in
    // a tool result.
    EXPECT_EQ(item.at("text"), "# T\n");
  }
  // The count before the bad URIs, to be compared after them.
  const std::size_t sent = app.requests.size();
  // In turn: no path, an empty path, an empty vault, another scheme, an escape without hex digits,
  // an escape that decodes to a byte that is not UTF-8, and an escape cut short.
  for (const std::string_view uri : {"ledrix://note/v", "ledrix://note/v/", "ledrix://note//p", "file:///etc/passwd",
                                     "ledrix://note/v/%zz", "ledrix://note/v/%FF.md", "ledrix://note/v/%4"}) {
    EXPECT_EQ(read(uri).at("error").at("code"), INVALID_PARAMS) << uri;
  }
  // A malformed URI is refused before any request, so the app does not see a half-decoded path.
  EXPECT_EQ(app.requests.size(), sent);

  // Three failures after a good URI. A 404 from the app means that the note is missing, but an app
  // that cannot be reached or a body without the expected object says nothing about the note, and
  // gives an internal error.
  app.script.push_back(Reply{404, R"({"error":"not found"})", true});
  EXPECT_EQ(read("ledrix://note/v/gone.md").at("error").at("code"), RESOURCE_NOT_FOUND);
  app.script.push_back(Unreachable{unreachable_sentence()});
  EXPECT_EQ(read("ledrix://note/v/n.md").at("error").at("code"), INTERNAL_ERROR);
  app.script.push_back(Reply{200, "[1]", true});
  EXPECT_EQ(read("ledrix://note/v/n.md").at("error").at("code"), INTERNAL_ERROR);
}

}  // namespace

namespace {

// The app as ledrix-mcp finds it: through the discovery file under HOME.
class Loopback : public ::testing::Test {
 protected:
  // Must stay the first member, because the next one takes its path while being built.
  ledrix::test::TempDir home;
  ledrix::test::ScopedEnv home_env{"HOME", home.path().c_str()};
  // A value from the developer's own environment could lead the lookup away from the temporary
  // home, and the tests would then depend on the machine they run on.
  ledrix::test::ScopedEnv xdg_env{"XDG_CONFIG_HOME", nullptr};
  const RequestPlan ping = ledrix::cli_client::GetPlan{"/v1/ping", {}};

  // Has to run before the send, since the discovery record is where the port comes from.
  void discover(std::uint16_t port) {
    ledrix::test::write_discovery(ledrix::test::discovery_path(home.path()), ledrix::test::discovery_record(port));
  }
};

// The good path over a real socket: the record is found, the port is asked and the body comes back
// unchanged.
TEST_F(Loopback, SendsToTheAppOfThisUser) {
  ledrix::test::MockServer app;
  // The answer is set before the port is published, so it is ready when the request comes in.
  app.reply(200, "\"pong\"");
  discover(app.port());
  AppResult answer = LoopbackApp().send(ping, {});
  ASSERT_TRUE(std::holds_alternative<Reply>(answer));
  EXPECT_EQ(std::get<Reply>(answer).body, "\"pong\"");
  // One send makes one request, with no probe beforehand and no repeat.
  EXPECT_EQ(app.requests().size(), 1U);
}

// A record may name a port that a process of another user holds by now. The app must then count as
// not running, for a read as well as for a write that carries note text.
TEST_F(Loopback, PortTakenByAnotherUserIsNotRunning) {
  // Needs a listener that belongs to another user, which not each machine can provide. The reason
  // is printed and the test is skipped, not failed.
  if (const std::string why = ledrix::test::ForeignListener::unavailable(); !why.empty()) GTEST_SKIP() << why;
  ledrix::test::ForeignListener foreign;
  ASSERT_NE(foreign.port(), 0);
  discover(foreign.port());
  // A write is tried as well as the ping, because its body holds the user's text.
  const RequestPlan append = ledrix::cli_client::WritePlan{"v", "p", "append", false};
  for (const RequestPlan& plan : {ping, append}) {
    AppResult answer = LoopbackApp().send(plan, "the note's text");
    ASSERT_TRUE(std::holds_alternative<Unreachable>(answer));
    // The same sentence as for an app that is not started, so the user gets the same advice in
    // both cases.
    EXPECT_EQ(std::get<Unreachable>(answer).message, unreachable_sentence());
  }
  // Looked at after both sends, so it covers the read and the write together.
  EXPECT_EQ(foreign.reports(), "");
}

}  // namespace
