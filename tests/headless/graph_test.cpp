// Tests of the vault as a graph through the API: links, backlinks, tags,
// properties, a move that rewrites the links to the moved note, a delete into
// the trash, and the parses kept with cached texts seeing changes made
// behind the server's back.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "files.hpp"
#include "headless/note_cache.hpp"
#include "headless/note_read.hpp"
#include "headless/options.hpp"
#include "headless/server.hpp"
#include "helpers.hpp"
#include "raw_client.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace ledrix::headless;
using ledrix::test::read_file;
using ledrix::test::vault_at;
using ledrix::test::write_file;

// The API over a small linked vault, with a cache that keeps every text at
// once (so that the kept parses are what the requests use).
class Graph : public ledrix::test::Notes {
 protected:
  // The notes are written before start_cached, which opens the folder as a vault. Between them
  // they hold an embed, wiki links with and without a heading and alias, relative markdown links,
  // a link from a note to itself and one that resolves to nothing. The tests below count lines and
  // links in these texts, so an edit here changes their expected values.
  void SetUp() override {
    Notes::SetUp();
    write_file(root / "Projects/Plan.md", "---\ntags: [work]\n---\n# Plan\nBack to [home](../Home.md) and [[Plan]].\n");
    write_file(root / "Home.md", "# Home\nSee [[Plan]] and [[Projects/Plan#Goals|the plan]].\n#work/alpha\n");
    write_file(root / "Daily/Mon.md", "![[Plan]]\n[p](../Projects/Plan.md) #Work\n[[Missing]]\n");
    write_file(root / "Other.md", "No links here. #other\n");
    start_cached();
  }

  // Replaces the API with a new one over the same folder. Unlike Notes::start, it can leave writes
  // off. The editor member is handed on again, so unsaved buffers set before a restart still count
  // after it.
  void start_cached(bool writes = true) {
    ApiConfig config;
    config.token = "secret";
    config.write_enabled = writes;
    std::vector<Vault> vaults;
    vaults.push_back(vault_at(root));
    vaults[0].cache = std::make_shared<NoteCache>(1 << 20, std::chrono::nanoseconds(0), std::chrono::nanoseconds(0));
    // The id has to be read before the vaults are moved into the API.
    id = vaults[0].id;
    api_ = std::make_unique<Api>(std::move(vaults), editor, std::move(config));
  }

  // A wrong status is recorded but does not end the test: the body is still parsed, and
  // json::parse throws if it is not JSON.
  json::value ok_get(const std::string& target) {
    const ApiReply r = api_->handle("GET", target, "");
    EXPECT_EQ(r.status, 200U) << target << ": " << r.body;
    return json::parse(r.body);
  }
  json::value note_get(const std::string& endpoint, std::string path) {
    // Each search resumes at the "%" just written, so "Plan done.md" becomes "Plan%20done.md" and
    // the loop ends. Spaces are the one character encoded here; a path with "&", "#" or "%" would
    // need more.
    for (std::size_t at = path.find(' '); at != std::string::npos; at = path.find(' ', at)) path.replace(at, 1, "%20");
    return ok_get("/v1/" + endpoint + "?" + query(path));
  }
  // The status is left to the caller, since many of these posts are meant to be refused.
  ApiReply post(const std::string& endpoint, const json::object& body) {
    return api_->handle("POST", "/v1/" + endpoint, json::serialize(body));
  }
  ApiReply move(const std::string& from, const std::string& to, bool force = false) {
    return post("move", {{"vault", id}, {"from", from}, {"to", to}, {"force", force}});
  }

  // Every file of the vault with its bytes.
  std::map<std::string, std::string> files() const {
    // The map is ordered by path, so two snapshots compare equal whatever order the directory walk
    // takes. Hidden files such as those in .trash are included; folders are not, so an empty one
    // left behind makes no difference.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = read_file(e.path());
    }
    return out;
  }

  // "path:line" of every backlink of `path`.
  std::vector<std::string> backlink_places(const std::string& path) {
    std::vector<std::string> out;
    const json::value backlinks = note_get("backlinks", path);
    for (const auto& b : backlinks.as_array()) {
      out.push_back(std::string(b.at("relativePath").as_string()) + ":" + std::to_string(b.at("line").as_int64()));
    }
    return out;
  }

  // The resolved path of every link in the vault.
  std::vector<std::string> resolved_everywhere() {
    std::vector<std::string> out;
    const json::value notes = ok_get("/v1/notes?vault=" + id);
    for (const auto& note : notes.as_array()) {
      const json::value links = note_get("links", std::string(note.as_string()));
      for (const auto& link : links.as_array()) {
        // An unresolved link, such as [[Missing]], has a null path and adds nothing.
        if (link.at("path").is_string()) out.emplace_back(link.at("path").as_string());
      }
    }
    return out;
  }
};

TEST_F(Graph, LinksBacklinksTagsAndProperties) {
  // Line numbers start at 1, and a link that resolves to no note is still listed, with a null
  // path.
  EXPECT_EQ(note_get("links", "Daily/Mon.md"),
            json::parse(R"([{"line":1,"target":"Plan","path":"Projects/Plan.md","kind":"embed"},
                            {"line":2,"target":"../Projects/Plan.md","path":"Projects/Plan.md","kind":"markdown"},
                            {"line":3,"target":"Missing","path":null,"kind":"wiki"}])"));
  EXPECT_EQ(note_get("backlinks", "Projects/Plan.md"), json::parse(R"([
      {"relativePath":"Daily/Mon.md","line":1,"content":"![[Plan]]"},
      {"relativePath":"Daily/Mon.md","line":2,"content":"[p](../Projects/Plan.md) #Work"},
      {"relativePath":"Home.md","line":2,"content":"See [[Plan]] and [[Projects/Plan#Goals|the plan]]."},
      {"relativePath":"Home.md","line":2,"content":"See [[Plan]] and [[Projects/Plan#Goals|the plan]]."},
      {"relativePath":"Projects/Plan.md","line":5,"content":"Back to [home](../Home.md) and [[Plan]]."}])"));
  // A nested tag counts for its parents, once per note; tags keep their case.
  EXPECT_EQ(ok_get("/v1/tags?vault=" + id), json::parse(R"([{"tag":"Work","count":1},{"tag":"other","count":1},
                            {"tag":"work","count":2},{"tag":"work/alpha","count":1}])"));
  // With a single vault open, leaving the vault out must give the same counts as naming it.
  EXPECT_EQ(ok_get("/v1/tags"), ok_get("/v1/tags?vault=" + id));
  // Tagged matches in any case, and tags nested under the one asked for.
  const std::string all = R"([{"vaultId":")" + id + R"(","relativePath":"Daily/Mon.md"},{"vaultId":")" + id +
                          R"(","relativePath":"Home.md"},{"vaultId":")" + id +
                          R"(","relativePath":"Projects/Plan.md"}])";
  // WORK finds "Work" in Daily/Mon.md, "work" in Projects/Plan.md, and Home.md through its nested
  // "work/alpha".
  EXPECT_EQ(ok_get("/v1/tagged?tag=WORK"), json::parse(all));
  // %23 is an encoded "#", so the tag may be asked for with its leading sign.
  EXPECT_EQ(ok_get("/v1/tagged?tag=%23work/alpha&vault=" + id).as_array().size(), 1U);
  // Nesting goes by whole parts between slashes: "wor" is a mere prefix of "work" and matches
  // nothing.
  EXPECT_EQ(ok_get("/v1/tagged?tag=wor").as_array().size(), 0U);

  EXPECT_EQ(note_get("properties", "Projects/Plan.md"), json::parse(R"({"tags":["work"]})"));
  // A note without front matter answers with an empty object, not an error.
  EXPECT_EQ(note_get("properties", "Home.md"), json::object());
  write_file(root / "Bad.md", "---\ntitle: [unclosed\n---\nbody\n");
  const ApiReply bad = get("properties", "Bad.md");
  // Front matter that does not parse is told apart from a bad request (400) and a missing note
  // (404), and the message has to say on which line it failed.
  EXPECT_EQ(bad.status, 422U);
  EXPECT_NE(bad.body.find("line "), std::string::npos) << bad.body;

  // An unknown note or vault gives 404. A path that leaves the vault, here ../x.md once decoded,
  // and an empty tag give 400.
  for (const auto& [target, status] : std::vector<std::pair<std::string, unsigned>>{
           {"/v1/backlinks?vault=" + id + "&path=Nope.md", 404},
           {"/v1/backlinks?vault=" + id + "&path=..%2Fx.md", 400},
           {"/v1/links?vault=" + id + "&path=Nope.md", 404},
           {"/v1/tagged?tag=", 400},
           {"/v1/tags?vault=zzz", 404},
       }) {
    EXPECT_EQ(api_->handle("GET", target, "").status, status) << target;
  }
}

TEST_F(Graph, MoveRewritesEveryLinkToTheNote) {
  // Taken before the move, so that the places found afterwards can be compared with it.
  const std::vector<std::string> before = backlink_places("Projects/Plan.md");
  const ApiReply r = move("Projects/Plan.md", "Archive/2026/Plan done.md");
  ASSERT_EQ(r.status, 200U) << r.body;
  // The count is of links rewritten in each note. The moved note comes last, under its new path,
  // with two of its own: the relative link to Home.md, which now starts from a deeper folder, and
  // the link to itself.
  EXPECT_EQ(json::parse(r.body), json::parse(R"({"ok":true,"moved":"Archive/2026/Plan done.md","rewritten":[
      {"relativePath":"Daily/Mon.md","links":2},{"relativePath":"Home.md","links":2},
      {"relativePath":"Archive/2026/Plan done.md","links":2}]})"));
  EXPECT_FALSE(fs::exists(root / "Projects/Plan.md"));
  // The moved note's own lines are where they were; its path has changed.
  std::vector<std::string> expected;
  for (const std::string& place : before) {
    // "Projects/Plan.md" is 16 characters long, so substr(16) keeps the ":5" and the place becomes
    // "Archive/2026/Plan done.md:5".
    expected.push_back(place.starts_with("Projects/Plan.md") ? "Archive/2026/Plan done.md" + place.substr(16) : place);
  }
  // The new path sorts ahead of Daily, where the old one came last. Sorting as text agrees with
  // line order just while the line numbers have one digit, as ":10" would come before ":2".
  std::sort(expected.begin(), expected.end());  // notes in path order
  EXPECT_EQ(backlink_places("Archive/2026/Plan done.md"), expected);
  for (const std::string& path : resolved_everywhere()) EXPECT_NE(path, "Projects/Plan.md");
  // Each link keeps its form: the bare name stays a bare name, the full path stays a full path,
  // and the heading and alias are untouched.
  EXPECT_EQ(read_file(root / "Home.md"),
            "# Home\nSee [[Plan done]] and [[Archive/2026/Plan done#Goals|the plan]].\n#work/alpha\n");
  // The note went from one folder deep to two, so its link to Home.md needs a second "../".
  EXPECT_EQ(read_file(root / "Archive/2026/Plan done.md"),
            "---\ntags: [work]\n---\n# Plan\nBack to [home](../../Home.md) and [[Plan done]].\n");
}

TEST_F(Graph, RefusedMovesAndDeletesChangeNoFile) {
  // Home.md is the one note with an unsaved buffer. It blocks a move or delete of itself, and also
  // a move of Projects/Plan.md, which would have to rewrite its links.
  editor.set_unsaved({id, "Home.md"}, "unsaved\n");
  const auto untouched = files();
  struct Case {
    std::string endpoint;
    json::object body;
    unsigned status;
  };
  // 409 stands for an unsaved buffer or a taken target, 404 for an unknown note or vault. 400
  // covers a target outside the vault, in a hidden folder or without the .md ending, a missing
  // field, a folder in place of a note, and a "force" that is not a boolean.
  const std::vector<Case> cases = {
      {"move", {{"vault", id}, {"from", "Projects/Plan.md"}, {"to", "P.md"}}, 409},  // Home.md links to it
      {"move", {{"vault", id}, {"from", "Home.md"}, {"to", "H.md"}}, 409},           // the note itself
      {"move", {{"vault", id}, {"from", "Other.md"}, {"to", "Home.md"}}, 409},
      {"move", {{"vault", id}, {"from", "Nope.md"}, {"to", "N.md"}}, 404},
      {"move", {{"vault", id}, {"from", "Other.md"}, {"to", "../out.md"}}, 400},
      {"move", {{"vault", id}, {"from", "Other.md"}, {"to", ".trash/Other.md"}}, 400},
      {"move", {{"vault", id}, {"from", "Other.md"}, {"to", "Other.txt"}}, 400},
      {"move", {{"vault", id}, {"from", "Other.md"}}, 400},
      {"move", {{"vault", "zzz"}, {"from", "Other.md"}, {"to", "O.md"}}, 404},
      {"delete", {{"vault", id}, {"path", "Home.md"}}, 409},
      {"delete", {{"vault", id}, {"path", "Nope.md"}}, 404},
      {"delete", {{"vault", id}, {"path", "Daily"}}, 400},
      {"delete", {{"vault", id}, {"path", "Other.md"}, {"force", "yes"}}, 400},
  };
  for (const Case& c : cases) {
    const ApiReply r = post(c.endpoint, c.body);
    EXPECT_EQ(r.status, c.status) << c.endpoint << " " << json::serialize(c.body) << ": " << r.body;
  }
  // One comparison serves for all the cases, since none of them may write anything.
  EXPECT_EQ(files(), untouched);
  start_cached(false);
  // Other.md has no unsaved buffer and O.md is free, so the switched-off writes are the one reason
  // left to refuse.
  EXPECT_EQ(move("Other.md", "O.md").status, 403U);
  EXPECT_EQ(post("delete", {{"vault", id}, {"path", "Other.md"}}).status, 403U);
  EXPECT_EQ(files(), untouched);
  // Force discards the buffer.
  start_cached(true);
  // This is the first refused case again, now with force.
  EXPECT_EQ(move("Projects/Plan.md", "P.md", true).status, 200U);
  // The buffer dropped is that of a note linking to the moved one, not of the moved note itself.
  EXPECT_EQ(editor.unsaved({id, "Home.md"}), std::nullopt);
}

TEST_F(Graph, DeleteMovesTheNoteIntoTheTrash) {
  const std::string bytes = read_file(root / "Projects/Plan.md");
  const ApiReply first = post("delete", {{"vault", id}, {"path", "Projects/Plan.md"}});
  ASSERT_EQ(first.status, 200U) << first.body;
  // The note keeps its folder below .trash.
  EXPECT_EQ(json::parse(first.body), json::parse(R"({"ok":true,"trashed":".trash/Projects/Plan.md"})"));
  EXPECT_EQ(read_file(root / ".trash/Projects/Plan.md"), bytes);
  // A taken name in the trash gets a number.
  write_file(root / "Projects/Plan.md", "again");
  EXPECT_EQ(json::parse(post("delete", {{"vault", id}, {"path", "Projects/Plan.md"}}).body).at("trashed"),
            ".trash/Projects/Plan 2.md");
  EXPECT_EQ(read_file(root / ".trash/Projects/Plan 2.md"), "again");
  // The trash is hidden: never listed, linked, tagged or searched.
  EXPECT_EQ(ok_get("/v1/notes?vault=" + id), json::parse(R"(["Daily/Mon.md","Home.md","Other.md"])"));
  for (const std::string& path : resolved_everywhere()) EXPECT_FALSE(path.starts_with(".trash")) << path;
  // Daily/Mon.md and Home.md remain; the deleted note no longer counts, though its file still
  // holds the tag.
  EXPECT_EQ(ok_get("/v1/tagged?tag=work").as_array().size(), 2U);
  // "again" is the text of the second trashed note and occurs in no other, so a hit could come
  // from the trash alone.
  EXPECT_EQ(ok_get("/v1/search?q=again").as_array().size(), 0U);
  // The file exists, yet a hidden path is refused as a bad request.
  EXPECT_EQ(get("links", ".trash/Projects/Plan.md").status, 400U);
}

TEST_F(Graph, ChangesBehindTheServersBackShowAtTheNextRequest) {
  // The first requests parse and keep every note.
  EXPECT_EQ(backlink_places("Other.md"), std::vector<std::string>{});
  // Asked before the edits below, so that an answer kept from this request would show up as a
  // stale 0 later.
  EXPECT_EQ(ok_get("/v1/tagged?tag=fresh").as_array().size(), 0U);
  write_file(root / "Home.md", "# Home\n\nNow [[Other]] #fresh, longer than before.\n");
  write_file(root / "New.md", "[[Other]]\n");
  EXPECT_EQ(backlink_places("Other.md"), (std::vector<std::string>{"Home.md:3", "New.md:1"}));
  EXPECT_EQ(note_get("links", "Home.md"),
            json::parse(R"([{"line":3,"target":"Other","path":"Other.md","kind":"wiki"}])"));
  EXPECT_EQ(ok_get("/v1/tagged?tag=fresh").as_array().size(), 1U);
  fs::remove(root / "Other.md");
  // New.md itself has not changed, but its target is gone. Where a link leads must therefore
  // follow the notes present at the request, even when the parse of the linking note is kept.
  EXPECT_EQ(note_get("links", "New.md"), json::parse(R"([{"line":1,"target":"Other","path":null,"kind":"wiki"}])"));
}

// The same API behind the real HTTP server on 127.0.0.1, any free port.
TEST_F(Graph, MoveAndBacklinksOverHttp) {
  boost::asio::io_context io;
  // Keeps io.run() from returning whenever the server has nothing pending.
  auto work = boost::asio::make_work_guard(io);
  Server server(io, *api_, ServerLimits{});
  auto bound = server.listen(0);
  // This may leave the test early, so it stands before the thread is started: destroying a
  // std::thread that was not joined terminates the program.
  ASSERT_FALSE(bound.failed());
  const std::uint16_t port = bound.value();
  server.start();
  std::thread runner([&io] { io.run(); });
  // Sends one request on a connection of its own and returns the status and the body. "Connection:
  // close" lets the end of the connection mark the end of the reply.
  auto exchange = [&](const std::string& head, const std::string& body = "") {
    const std::string reply = ledrix::test::raw_exchange(
        port, head + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer secret\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    const std::size_t end = reply.find("\r\n\r\n");
    // In "HTTP/1.1 200 OK" the status code starts at index 9. Without a blank line after the head,
    // the body is given as empty.
    return std::pair{reply.substr(9, 3), end == std::string::npos ? std::string() : reply.substr(end + 4)};
  };
  const auto before = exchange("GET /v1/backlinks?" + query("Home.md"));
  write_file(root / "Other.md", "[[Home]] and [home](Home.md)\n");
  const auto moved =
      exchange("POST /v1/move", json::serialize(json::object{{"vault", id}, {"from", "Home.md"}, {"to", "Start.md"}}));
  EXPECT_EQ(moved.first, "200") << moved.second;
  // The two are Other.md, written just above, and Projects/Plan.md. The links in Home.md itself
  // need no change, as it stays in the same folder.
  EXPECT_EQ(json::parse(moved.second).at("rewritten").as_array().size(), 2U) << moved.second;
  const auto after = exchange("GET /v1/backlinks?" + query("Start.md"));
  EXPECT_EQ(after.first, "200");
  // Home.md had one backlink, from Projects/Plan.md; the two new links in Other.md make three.
  EXPECT_EQ(json::parse(after.second).as_array().size(), json::parse(before.second).as_array().size() + 2);
  EXPECT_EQ(exchange("GET /v1/backlinks?" + query("Home.md")).first, "404");
  EXPECT_EQ(read_file(root / "Other.md"), "[[Start]] and [home](Start.md)\n");
  std::promise<void> stopped;
  // The stop runs on the thread that runs the server's handlers. The wait below also keeps the
  // promise, captured by reference, alive until it has been set.
  boost::asio::post(io, [&] {
    server.stop(std::chrono::seconds(5));
    stopped.set_value();
  });
  stopped.get_future().wait();
  work.reset();
  io.stop();
  runner.join();
}

// A failed result is handed to its caller but not kept, so the next get computes again; a good
// result is kept and the later calls reuse it.
TEST(DerivedValues, ComputedOnceWhileTheyLastAndAgainAfterACancel) {
  CachedNote note;
  note.bytes = "[[a]]";
  int computed = 0;
  auto cancelled = note.links.get([&] {
    ++computed;
    return ledrix::Result<NoteLinks>(ledrix::Error{ledrix::ErrorCode::unavailable, "cancelled"});
  });
  EXPECT_TRUE(cancelled->failed());
  for (int i = 0; i < 3; ++i) {
    auto parsed = note.links.get([&] {
      ++computed;
      return parse_note_links(note.bytes);
    });
    ASSERT_FALSE(parsed->failed());
    EXPECT_EQ(parsed->value().links.size(), 1U);
  }
  // One call for the cancelled result and one for the first pass of the loop. Without any keeping
  // it would be 4.
  EXPECT_EQ(computed, 2);
}

}  // namespace
