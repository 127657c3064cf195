// ledrix-mcp's protocol layer with an app that answers by request target:
// ids found in lines that do not parse, tool results built from the reply's
// bytes, notes as resources a page at a time, completions.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <map>
#include <mutex>

#include "ledrix_mcp/server.hpp"
#include "ledrix_mcp/tool_result.hpp"

namespace {

namespace json = boost::json;
using namespace ledrix::mcp;
using ledrix::cli_client::RequestPlan;
using ledrix::loopback_http::Reply;

// Answers each GET by its target (404 for one it does not know) and
// records the targets asked.
class RoutedApp final : public App {
 public:
  // A plan that is not a GetPlan is looked up under the fixed key "write", so a write answers 404
  // unless a test adds that route. The note text is dropped; a test that needs it has to use
  // another app.
  AppResult send(const RequestPlan& plan, std::string /*content*/) override {
    const std::string target = std::holds_alternative<ledrix::cli_client::GetPlan>(plan)
                                   ? ledrix::cli_client::get_target(std::get<ledrix::cli_client::GetPlan>(plan))
                                   : "write";
    // One lock covers both the record and the lookup. The tests change routes and read asked
    // without it, so they do so between requests and not during one.
    const std::lock_guard lock(mutex);
    asked.push_back(target);
    const auto found = routes.find(target);
    // An unknown target is an answer and not a test failure. Several tests depend on it: a note
    // without a route is a missing note, and a vault without a /v1/paths route makes completion
    // turn to the note list.
    if (found == routes.end()) return Reply{404, R"({"error":"not found"})", true};
    return Reply{200, found->second, true};
  }
  std::mutex mutex;
  // The key is the whole target as sent, with the order of its parameters and their encoding. A
  // route for vault=v+2 is not found by a request for vault=v%202.
  std::map<std::string, std::string> routes;
  std::vector<std::string> asked;
};

class Protocol : public ::testing::Test {
 protected:
  // The raw reply line to a request; one line, never more.
  std::string raw(std::string_view method, std::string_view params, std::string_view id = "1") {
    // The id and the params are pasted in as raw JSON, so a caller can pass values of the wrong
    // type. A string id must bring its own quotes.
    const std::string line = R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":")" + std::string(method) +
                             R"(","params":)" + std::string(params) + "}";
    auto reply = server.handle_line(line);
    EXPECT_TRUE(reply.has_value());
    // Messages are separated by line feeds, so one inside a reply would split it in two for the
    // client.
    EXPECT_EQ(reply->find('\n'), std::string::npos);
    return reply.value_or("");
  }
  // The parse throws on a reply that is not JSON, which fails the calling test.
  json::value request(std::string_view method, std::string_view params) { return json::parse(raw(method, params)); }

  RoutedApp app;
  // The app must stay declared above the server: members are built in order and destroyed in
  // reverse, and the server goes on asking this same object. That is why a route added in a test
  // body takes effect.
  Server server{app, {}};
};

// All of the refused lines get PARSE_ERROR; what differs is the id. If the line's grammar is whole
// and only its content is refused, the reply carries the id from the top level of the message. If
// the grammar itself breaks, the id is null, even where one was already read.
TEST_F(Protocol, LinesThatFollowTheGrammarAreRefusedByTheirId) {
  struct Case {
    std::string name;
    std::string line;
    json::value id;
    // A piece of the error message and not the whole of it, so the wording around it may change.
    std::string says;
  };
  // The 200 arrays sit inside two objects, which makes a depth of 202. The brackets are balanced
  // on purpose: the depth is then the one thing wrong, and the id 5 can still be found.
  const std::string deep = R"({"jsonrpc":"2.0","id":5,"method":"ping","params":{"a":)" + std::string(200, '[') +
                           std::string(200, ']') + "}}";
  // The id may stand before the fault (3, 4, 5) or after it ("s"). It is null when the id itself
  // holds the lone surrogate, and when the one id present belongs to a nested object: the 8 inside
  // params must not be taken for the message's own.
  const std::vector<Case> cases = {
      {"a string cut inside an emoji",
       R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"search_notes","arguments":{"query":"a\ud83d"}}})",
       3, "surrogate"},
      {"a lone low surrogate", R"({"jsonrpc":"2.0","method":"ping","params":{"x":"\uDC00"},"id":"s"})", "s",
       "surrogate"},
      {"bytes that are not UTF-8", "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"ping\",\"params\":{\"x\":\"a\xFF\"}}", 4,
       "UTF-8"},
      {"nesting deeper than a message may go", deep, 5, "nested"},
      {"the surrogate in the id itself", R"({"jsonrpc":"2.0","id":"\ud800","method":"ping"})", nullptr, "surrogate"},
      {"cut off after its id", R"({"jsonrpc":"2.0","id":6,"method":"pi)", nullptr, "Parse error"},
      {"a second value after it", R"({"jsonrpc":"2.0","id":7,"method":"ping"} 1)", nullptr, "Parse error"},
      {"an id in a nested object only", R"({"jsonrpc":"2.0","params":{"id":8,"x":"\ud800"},"method":"ping"})", nullptr,
       "surrogate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = server.handle_line(c.line);
    // This has to be an ASSERT, because the next line dereferences the reply.
    ASSERT_TRUE(reply.has_value());
    const json::value v = json::parse(*reply);
    EXPECT_EQ(v.at("id"), c.id);
    EXPECT_EQ(v.at("error").at("code"), PARSE_ERROR);
    EXPECT_NE(v.at("error").at("message").as_string().find(c.says), json::string::npos) << *reply;
  }
  // A pair of surrogates is one character: the message is served.
  const json::value paired =
      json::parse(*server.handle_line(R"({"jsonrpc":"2.0","id":9,"method":"ping","params":{"x":"\ud83d\ude00"}})"));
  EXPECT_TRUE(paired.as_object().contains("result"));
}

TEST_F(Protocol, ToolResultsCarryTheReplysOwnBytes) {
  struct Case {
    std::string name;
    std::string tool;
    std::string body;
    std::string structured;  // the raw structuredContent in the line, empty for none
  };
  // Valid JSON, but copied as it stands its line feed would break the one-line reply. The
  // structured copy is therefore left out, while the text item keeps the line feed in escaped
  // form.
  const std::string spaced = "{\"content\":\"a\",\n\"live\":false}";
  // An object is copied as it is, and an array goes under a member because structuredContent has
  // to be an object. 1e999 fits the JSON grammar but overflows a double. In the last case the
  // object around the z's adds 14 bytes to MAX_STRUCTURED_REPLY, so size alone rules the copy out.
  const std::vector<Case> cases = {
      {"an object as written", "read_note", R"({"content":"x\u00e9","n":1.0,"e":1E2})",
       R"({"content":"x\u00e9","n":1.0,"e":1E2})"},
      {"an array under its member", "list_notes", R"(["a.md","b/c.md"])", R"({"notes":["a.md","b/c.md"]})"},
      {"a line feed between tokens", "read_note", spaced, ""},
      {"not JSON", "read_note", "plain text", ""},
      {"a number past a double", "read_note", R"({"n":1e999})", ""},
      {"larger than the structured bound", "read_note",
       R"({"content":")" + std::string(MAX_STRUCTURED_REPLY, 'z') + R"("})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both targets get the same body, and the tool of the case decides which one is asked.
    app.routes.clear();
    app.routes["/v1/read?vault=v&path=p.md"] = c.body;
    app.routes["/v1/notes?vault=v&limit=1000"] = c.body;  // list_notes pages by default
    const std::string args = c.tool == "read_note" ? R"({"vault":"v","path":"p.md"})" : R"({"vault":"v"})";
    const std::string line = raw("tools/call", R"({"name":")" + c.tool + R"(","arguments":)" + args + "}");
    const json::value v = json::parse(line);
    EXPECT_EQ(v.at("result").at("content").at(0).at("text").as_string(), c.body);
    EXPECT_FALSE(v.at("result").as_object().contains("isError"));
    const auto at = line.find(R"("structuredContent":)");
    if (c.structured.empty()) {
      EXPECT_EQ(at, std::string::npos);
    } else {
      ASSERT_NE(at, std::string::npos);
      // The 20 is the length of "structuredContent": with its 17 letters, two quotes and a colon,
      // so the comparison starts at the first byte of the value.
      EXPECT_EQ(line.substr(at + 20, c.structured.size()), c.structured);
    }
  }
}

// An answer whose line would pass MAX_ANSWER_LINE is replaced by a short error result that tells
// the model how to read in parts. It is not cut, and it is not a protocol error.
TEST_F(Protocol, AnAnswerPastOneLinesLimitNamesTheBoundedReads) {
  app.routes["/v1/read?vault=v&path=p.md"] = R"({"content":")" + std::string(MAX_ANSWER_LINE, 'z') + R"("})";
  const std::string line = raw("tools/call", R"({"name":"read_note","arguments":{"vault":"v","path":"p.md"}})");
  // A small bound proves that no large part of the note travels along with the refusal.
  EXPECT_LT(line.size(), std::size_t{4096});
  const json::value v = json::parse(line);
  EXPECT_EQ(v.at("result").at("isError"), true);
  const std::string text(v.at("result").at("content").at(0).at("text").as_string());
  EXPECT_NE(text.find("read_lines"), std::string::npos);
  EXPECT_NE(text.find("offset"), std::string::npos);

  // Just under the limit the text goes whole, without the structured copy.
  const std::size_t room = MAX_ANSWER_LINE - 200;
  app.routes["/v1/read?vault=v&path=p.md"] = R"({"content":")" + std::string(room, 'y') + R"("})";
  const std::string whole = raw("tools/call", R"({"name":"read_note","arguments":{"vault":"v","path":"p.md"}})");
  EXPECT_LE(whole.size(), MAX_ANSWER_LINE);
  // The 14 are the bytes of {"content":""}. The escapes do not count here, because parsing the
  // line has undone them.
  EXPECT_EQ(json::parse(whole).at("result").at("content").at(0).at("text").as_string().size(), room + 14);

  // A line of exactly the limit goes out; one byte more does not.
  const std::size_t exact = room + (MAX_ANSWER_LINE - whole.size());
  for (const std::size_t size : {exact, exact + 1}) {
    app.routes["/v1/read?vault=v&path=p.md"] = R"({"content":")" + std::string(size, 'y') + R"("})";
    const std::string at = raw("tools/call", R"({"name":"read_note","arguments":{"vault":"v","path":"p.md"}})");
    // The error flag must be absent at the exact size and present one byte later, which pins the
    // limit as inclusive.
    EXPECT_EQ(json::parse(at).at("result").as_object().contains("isError"), size != exact);
    if (size == exact) {
      EXPECT_EQ(at.size(), MAX_ANSWER_LINE);
    }
  }
}

// The pages run across vaults: one page may end inside a vault's list, and the next goes on there
// and then enters the following vault.
TEST_F(Protocol, NotesAreListedAsResourcesAPageAtATime) {
  app.routes["/v1/vaults"] = R"([{"id":"v1","name":"One"},{"id":"v 2","name":"Two"}])";
  std::string notes = "[";
  // Builds n0.md to n149.md, with a comma before each name but the first.
  for (int i = 0; i < 150; ++i) notes += (i ? ",\"" : "\"") + std::string("n") + std::to_string(i) + ".md\"";
  app.routes["/v1/notes?vault=v1"] = notes + "]";
  // The vault id "v 2" is written with a plus in a query and with %20 in a resource URI, so this
  // test meets both encodings.
  app.routes["/v1/notes?vault=v+2"] = R"(["a b/c#d.md","x.md","y.md"])";

  const json::value first = request("resources/list", "{}");
  // A reference into first, which therefore has to stay alive as long as page1 is used.
  const json::array& page1 = first.at("result").at("resources").as_array();
  ASSERT_EQ(page1.size(), RESOURCE_PAGE);
  EXPECT_EQ(page1[0].at("uri"), "ledrix://note/v1/n0.md");
  EXPECT_EQ(page1[0].at("mimeType"), "text/markdown");
  const std::string cursor(first.at("result").at("nextCursor").as_string());

  // The cursor goes back just as it was received. Serializing it adds the quotes and any escapes
  // that it needs.
  const json::value second = request("resources/list", R"({"cursor":)" + json::serialize(json::value(cursor)) + "}");
  const json::array& page2 = second.at("result").at("resources").as_array();
  // The vaults hold 150 and 3 notes, 153 together; the first page took 100 and leaves 53.
  ASSERT_EQ(page2.size(), 53u);
  EXPECT_EQ(page2[0].at("name"), "n100.md");
  // The notes n100 to n149 fill places 0 to 49, so place 50 is the first note of the second vault.
  // Slashes in the path stay as separators, while the space and the # are escaped.
  EXPECT_EQ(page2[50].at("uri"), "ledrix://note/v%202/a%20b/c%23d.md");
  // The last page has no cursor, which is how a client knows to stop.
  EXPECT_FALSE(second.at("result").as_object().contains("nextCursor"));

  // Its URI reads the note it names.
  app.routes["/v1/read?vault=v+2&path=a+b%2Fc%23d.md"] = R"({"content":"# C\n","live":false,"dirty":false})";
  const json::value read = request("resources/read", R"({"uri":"ledrix://note/v%202/a%20b/c%23d.md"})");
  EXPECT_EQ(read.at("result").at("contents").at(0).at("text"), "# C\n");

  // Wrong types, an unknown vault, an offset past the 150 notes of v1, a number with a tail or
  // with no digits, and a broken percent escape are all refused. None of them quietly starts again
  // at the first page.
  for (const std::string bad : {R"("x")", "5", R"("notes:v1:151")", R"("notes:gone:0")", R"("notes:v1:1x")",
                                R"("notes:v1:")", R"("notes:%zz:0")"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(request("resources/list", R"({"cursor":)" + bad + "}").at("error").at("code"), INVALID_PARAMS);
  }
  // The lists of one page issue no cursor, so none is known to them.
  for (const char* method : {"tools/list", "resources/templates/list"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(request(method, R"({"cursor":"a"})").at("error").at("code"), INVALID_PARAMS);
    EXPECT_TRUE(request(method, "{}").as_object().contains("result"));
  }
}

TEST_F(Protocol, CompletesVaultIdsAndNotePaths) {
  app.routes["/v1/vaults"] = R"([{"id":"work"},{"id":"home"},{"id":"wiki"}])";
  // Only the vault "work" has a paths route. The target has to match to the last parameter, limit
  // included, or the lookup would end in a 404.
  app.routes["/v1/paths?vault=work&prefix=pro&limit=101"] = R"(["projects/","prose.md"])";
  std::string many = "[";
  for (int i = 0; i < 120; ++i) many += (i ? ",\"" : "\"") + std::string("d/") + std::to_string(i) + ".md\"";
  // For the prefix "a", a/b/c.md and a/d.md fold into the single folder "a/", a.md stays as it is
  // and b.md does not match. The expected answer is therefore a.md and a/.
  app.routes["/v1/notes?vault=wiki"] = R"(["a/b/c.md","a/d.md","a.md","b.md"])";
  app.routes["/v1/notes?vault=home"] = many + "]";

  // Returns a copy of the completion object. An error reply has no result and would make at()
  // throw, so the refusals below go through request() instead.
  const auto values = [&](std::string_view ref, std::string_view argument, std::string_view context = "{}") {
    const json::value v =
        request("completion/complete", R"({"ref":)" + std::string(ref) + R"(,"argument":)" + std::string(argument) +
                                           R"(,"context":)" + std::string(context) + "}");
    return v.at("result").at("completion");
  };
  const std::string_view note = R"({"type":"ref/resource","uri":"ledrix://note/{vault}/{path}"})";
  // The typed value is matched as a prefix: "w" keeps work and wiki, in the order of the vault
  // list, and drops home.
  EXPECT_EQ(values(note, R"({"name":"vault","value":"w"})").at("values"), json::parse(R"(["work","wiki"])"));
  EXPECT_EQ(values(note, R"({"name":"path","value":"pro"})", R"({"arguments":{"vault":"work"}})").at("values"),
            json::parse(R"(["projects/","prose.md"])"));
  // Without /v1/paths: the note list, one level below the prefix.
  EXPECT_EQ(values(R"({"type":"ref/tool","name":"read_note"})", R"({"name":"path","value":"a"})",
                   R"({"arguments":{"vault":"wiki"}})")
                .at("values"),
            json::parse(R"(["a.md","a/"])"));
  // All 120 notes of this vault lie under d/. The values stop at MAX_COMPLETIONS, yet total still
  // counts 120, and hasMore tells the client that the list was cut.
  const json::value bounded = values(note, R"({"name":"path","value":"d/"})", R"({"arguments":{"vault":"home"}})");
  EXPECT_EQ(bounded.at("values").as_array().size(), MAX_COMPLETIONS);
  EXPECT_EQ(bounded.at("hasMore"), true);
  EXPECT_EQ(bounded.at("total"), 120);
  // A path cannot be completed without knowing its vault. With none in the context the answer is
  // an empty list and not an error.
  EXPECT_EQ(values(note, R"({"name":"path","value":""})").at("values"), json::array{});

  // No prompts: nothing to complete for one.
  EXPECT_EQ(values(R"({"type":"ref/prompt","name":"x"})", R"({"name":"vault","value":"w"})").at("values"),
            json::array{});
  // A resource template or tool that the server does not have, an unknown type and a ref that is
  // no object are errors, unlike the prompt ref above, which is a valid kind with nothing to
  // offer.
  for (const std::string bad : {R"({"type":"ref/resource","uri":"file:///"})", R"({"type":"ref/tool","name":"rm"})",
                                R"({"type":"other"})", "1"}) {
    SCOPED_TRACE(bad);
    const json::value v =
        request("completion/complete", R"({"ref":)" + bad + R"(,"argument":{"name":"vault","value":""}})");
    EXPECT_EQ(v.at("error").at("code"), INVALID_PARAMS);
  }
}

}  // namespace

namespace {

// Each revision's shape of the same requests: the stateless one named in
// _meta, the handshake's without it.
TEST_F(Protocol, EachRevisionAnswersByItsOwnRules) {
  // A bare member without braces, so that it can be joined to other params after a comma or
  // wrapped in braces to stand alone.
  const std::string modern = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                             R"("io.modelcontextprotocol/clientCapabilities":{}})";
  app.routes["/v1/read?vault=v&path=p.md"] = R"({"content":"x"})";

  // Discovery is answered without _meta, since a client may ask before it knows which versions it
  // can name.
  const json::value discover = request("server/discover", "{}");
  const json::object& found = discover.at("result").as_object();
  // Arrays compare by order too, so the newest version must come first.
  EXPECT_EQ(found.at("supportedVersions"), json::parse(R"(["2026-07-28","2025-11-25","2025-06-18"])"));
  EXPECT_EQ(found.at("resultType"), "complete");
  EXPECT_EQ(found.at("cacheScope"), "public");
  EXPECT_TRUE(found.at("ttlMs").is_int64());
  EXPECT_EQ(found.at("_meta").at("io.modelcontextprotocol/serverInfo").at("name"), "ledrix-mcp");
  EXPECT_TRUE(found.at("capabilities").as_object().contains("completions"));

  // The tool list may be cached publicly, but a note's text is private and has a lifetime of 0, so
  // it has to be read again each time.
  const json::value listed = request("tools/list", "{" + modern + "}");
  EXPECT_EQ(listed.at("result").at("resultType"), "complete");
  EXPECT_EQ(listed.at("result").at("cacheScope"), "public");
  const json::value notes = request("resources/read", R"({"uri":"ledrix://note/v/p.md",)" + modern + "}");
  EXPECT_EQ(notes.at("result").at("cacheScope"), "private");
  EXPECT_EQ(notes.at("result").at("ttlMs"), 0);
  const json::value called =
      request("tools/call", R"({"name":"read_note","arguments":{"vault":"v","path":"p.md"},)" + modern + "}");
  EXPECT_EQ(called.at("result").at("resultType"), "complete");
  EXPECT_EQ(called.at("result").at("content").at(0).at("text"), R"({"content":"x"})");

  // The handshake's revisions have no result type and keep ping.
  const json::value old = request("tools/list", "{}");
  EXPECT_FALSE(old.at("result").as_object().contains("resultType"));
  EXPECT_TRUE(request("ping", "{}").as_object().contains("result"));
  EXPECT_FALSE(request("tools/call", R"({"name":"read_note","arguments":{"vault":"v","path":"p.md"}})")
                   .at("result")
                   .as_object()
                   .contains("resultType"));

  struct Refusal {
    std::string name;
    std::string method;
    std::string params;
    int code;
  };
  // The last two rows send the same read, and both get the app's 404 because gone.md has no route.
  // The revision alone decides the code: INVALID_PARAMS in the stateless one, RESOURCE_NOT_FOUND
  // after a handshake. The rows before them show that a version which is a string but unknown has
  // its own code, while a malformed or incomplete _meta counts as bad params.
  const std::vector<Refusal> refusals = {
      {"no ping in the stateless revision", "ping", "{" + modern + "}", METHOD_NOT_FOUND},
      {"an unknown version", "tools/list", R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"1900-01-01"}})",
       UNSUPPORTED_PROTOCOL_VERSION},
      {"a version that is no string", "tools/list", R"({"_meta":{"io.modelcontextprotocol/protocolVersion":1}})",
       INVALID_PARAMS},
      {"no client capabilities", "tools/list", R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}})",
       INVALID_PARAMS},
      {"a missing note, stateless", "resources/read", R"({"uri":"ledrix://note/v/gone.md",)" + modern + "}",
       INVALID_PARAMS},
      {"a missing note, handshake", "resources/read", R"({"uri":"ledrix://note/v/gone.md"})", RESOURCE_NOT_FOUND},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(request(r.method, r.params).at("error").at("code"), r.code);
  }
  const json::value unsupported =
      request("tools/list", R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"1900-01-01"}})");
  // The data gives back the version asked for and those on offer, so a client can choose again
  // without another request.
  EXPECT_EQ(unsupported.at("error").at("data").at("requested"), "1900-01-01");
  EXPECT_EQ(unsupported.at("error").at("data").at("supported").as_array().size(), 3u);
}

}  // namespace
