// Tests of the API: its access checks, the statuses of requests, unsaved
// buffers, concurrent writes and the write switch.

#include "headless/api.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/value_from.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "files.hpp"
#include "headless/note_edit.hpp"
#include "helpers.hpp"

namespace {

namespace json = boost::json;
using namespace ledrix::headless;
using ledrix::test::read_file;
using ledrix::test::vault_at;
using ledrix::test::write_file;

// The API over a vault with a note that has an unsaved buffer and one that
// has none.
class ApiTest : public ledrix::test::Notes {
 protected:
  // The note with a buffer holds "# Open" on disk and "buffer" in the editor. As the two texts
  // differ, a test can tell from the content alone which of them a reply was built from.
  void SetUp() override {
    Notes::SetUp();
    write_file(root / "open.md", "# Open\n");
    write_file(root / "plain.md", "plain");
    ApiConfig config;
    config.version = "9.9";
    config.search_threads = 2;
    start(std::move(config));
    editor.set_unsaved({id, "open.md"}, "buffer\n");
  }
};

TEST_F(ApiTest, RefusesForeignHostsAndWrongTokens) {
  // The port is optional and the name is matched without regard to case.
  for (const char* host : {"127.0.0.1", "127.0.0.1:8080", "localhost", "LocalHost:1"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  for (const char* host :
       {"", "evil.com", "127.0.0.1.evil.com", "localhost:x", "127.0.0.2", "localhost.:80", "[::1]:80", "127.0.0.1:"}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
  // An empty optional means that the request may go on; a refusal carries the reply to send
  // instead.
  EXPECT_EQ(api_->refuse("127.0.0.1:1", "Bearer secret"), std::nullopt);
  // The header has to match as a whole. A token one character short or one too long fails, and so
  // does the right token behind a lower-case or different scheme.
  for (const char* auth : {"", "Bearer", "Bearer secre", "Bearer secret2", "bearer secret", "Basic secret"}) {
    auto r = api_->refuse("127.0.0.1", auth);
    ASSERT_TRUE(r) << auth;
    EXPECT_EQ(r->status, 401U) << auth;
  }
  // The token is right here, so the 403 can only come from the host. A bad token on a good host
  // gives 401 instead.
  EXPECT_EQ(api_->refuse("evil.com", "Bearer secret")->status, 403U);
}

TEST_F(ApiTest, StatusesOfRequests) {
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    unsigned status;
  };
  // The rows also fix the order of the checks. An unknown vault gives 404 when the rest of the
  // body is well formed, but the same vault with "force":"yes" gives 400, so the types of the
  // fields are checked before the vault is looked up. Likewise a known route with the wrong method
  // is 405, not 404. The encoded paths stand for a step out of the vault, a NUL byte and a byte
  // that is not valid UTF-8.
  const std::vector<Case> cases = {
      {"GET", "/v1/ping", "", 200},
      {"GET", "/v1/nope", "", 404},
      {"POST", "/v1/ping", "", 405},
      {"GET", "/v1/write", "", 405},
      {"GET", "/v1/notes", "", 400},
      {"GET", "/v1/notes?vault=zzz", "", 404},
      {"GET", "/v1/read?vault=" + id, "", 400},
      {"GET", "/v1/read?vault=" + id + "&path=..%2Fx.md", "", 400},
      {"GET", "/v1/read?vault=" + id + "&path=%00", "", 400},
      {"GET", "/v1/read?vault=" + id + "&path=%FF", "", 400},
      {"GET", "/v1/search?q=x&regex=maybe", "", 400},
      {"GET", "/v1/search?q=x&vault=zzz", "", 404},
      {"POST", "/v1/write", "[1]", 400},
      {"POST", "/v1/write", "{\"op\":\"create\"", 400},
      {"POST", "/v1/write", R"({"op":"zap","content":""})", 400},
      {"POST", "/v1/write", R"({"op":"create","content":1,"vault":"x","path":"y"})", 400},
      {"POST", "/v1/write", R"({"op":"create","content":"","vault":null,"path":"y"})", 400},
      {"POST", "/v1/write", R"({"op":"create","content":"","vault":"zzz","path":"y.md","force":false})", 404},
      {"POST", "/v1/write", R"({"op":"update","content":"","vault":"zzz","path":"y.md","force":"yes"})", 400},
      {"POST", "/v1/write", R"({"op":"edit-active","content":"","vault":null,"path":null,"force":true})", 400},
  };
  for (const Case& c : cases) {
    const ApiReply r = api_->handle(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
    // Parsing throws on malformed text, so this also requires every reply, refusals included, to
    // be JSON.
    const json::value body = json::parse(r.body);
    if (r.status != 200) {
      EXPECT_TRUE(body.as_object().at("error").is_string()) << r.body;
    }
  }
  // Neither update nor append creates a note that does not exist.
  EXPECT_EQ(write("update", "missing.md", "x").status, 404U);
  EXPECT_EQ(write("append", "missing.md", "x").status, 404U);
  const ApiReply conflict = write("update", "open.md", "x");
  EXPECT_EQ(conflict.status, 409U);
  EXPECT_EQ(json::parse(conflict.body).at("error"),
            "the note has unsaved changes in the editor (pass --force, or force: true through MCP, to overwrite them)");
  EXPECT_EQ(write("append", "open.md", "x").status, 409U);
  // Force does not turn create into an overwrite: the note exists, so the conflict stays, though a
  // forced append to this same note is accepted.
  EXPECT_EQ(write("create", "open.md", "x", true).status, 409U);
  // None of the three refused writes may have changed the file.
  EXPECT_EQ(read_file(tmp.path() / "v/open.md"), "# Open\n");
}

TEST(Routes, RequestsThatTouchFilesRunOffTheConnectionThread) {
  // Only the path chooses the pool: the last row has another route's path inside its query and
  // still counts as a search. An unknown route needs no file, so it is answered in place.
  const std::pair<const char*, Api::Pool> cases[] = {
      {"/v1/ping", Api::Pool::here},
      {"/v1/tabs?x=1", Api::Pool::here},
      {"/v1/nope", Api::Pool::here},
      {"/v1/notes?vault=v", Api::Pool::files},
      {"/v1/read?vault=v&path=a.md", Api::Pool::files},
      {"/v1/outline", Api::Pool::files},
      {"/v1/active-note", Api::Pool::files},
      {"/v1/write", Api::Pool::files},
      {"/v1/search?q=/v1/ping", Api::Pool::searches},
  };
  for (const auto& [target, pool] : cases) EXPECT_EQ(Api::pool_of(target), pool) << target;
}

// The vault's folder deleted and made again, moved away with another put in
// its place, or gone: requests reach the folder now at the path, or fail.
TEST_F(ApiTest, RequestsFollowTheFolderAtTheVaultsPath) {
  namespace fs = std::filesystem;
  const fs::path moved = tmp.path() / "moved";
  // Taken before the first change, while the folder still exists; the error must name this same
  // path later.
  const std::string gone = "the vault folder " + api_->vaults()[0].path.native() + " is gone";
  // Gives /v1/active-note a note inside this vault, so that its answer depends on the folder too.
  editor.set_active({id, "plain.md"});
  struct Step {
    const char* what;
    std::function<void()> change;
    std::optional<std::vector<std::string>> notes;  // nothing: the folder is gone
  };
  // The steps build on each other and must run in this order: each change starts from what the one
  // before left at the path. The rename, for example, carries off the folder made in the first
  // step, with made0.md in it.
  const Step steps[] = {
      {"deleted and made again",
       [&] {
         fs::remove_all(root);
         fs::create_directory(root);
         write_file(root / "new.md", "new\n");
       },
       std::vector<std::string>{"new.md"}},
      {"moved away, another in its place",
       [&] {
         fs::rename(root, moved);
         fs::create_directory(root);
         write_file(root / "other.md", "other\n");
       },
       std::vector<std::string>{"other.md"}},
      {"removed for good", [&] { fs::remove_all(root); }, std::nullopt},
      {"a file in its place", [&] { write_file(root, "# not a folder\n"); }, std::nullopt},
      {"made again", [&] { fs::remove(root), fs::create_directory(root); }, std::vector<std::string>{}},
  };
  int step = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    // A new name for each step, so a note found later shows which folder the write went into.
    const std::string made = "made" + std::to_string(step++) + ".md";
    // The listing comes before the create, which is why the expected names leave out the note made
    // in the same step.
    const ApiReply notes = api_->handle("GET", "/v1/notes?vault=" + id, "");
    const ApiReply created = write("create", made, "made\n");
    if (s.notes) {
      ASSERT_EQ(notes.status, 200U) << notes.body;
      EXPECT_EQ(json::parse(notes.body), json::value_from(*s.notes));
      EXPECT_EQ(created.status, 200U) << created.body;
      EXPECT_EQ(read_file(root / made), "made\n");
      EXPECT_EQ(json::parse(get("read", made).body).at("content"), "made\n");
      // This note was only in the very first folder; finding it would mean that a reply came from
      // a folder no longer at the path.
      EXPECT_EQ(get("read", "plain.md").status, 404U);
      continue;
    }
    // Every route that needs the folder has to give the same answer, including a search that names
    // no vault.
    const std::vector<ApiReply> refused = {notes,
                                           created,
                                           get("read", "plain.md"),
                                           get("outline", "plain.md"),
                                           search("x"),
                                           search("x", "&vault=" + id),
                                           api_->handle("GET", "/v1/active-note", "")};
    for (const ApiReply& r : refused) {
      EXPECT_EQ(r.status, 503U) << r.body;
      EXPECT_EQ(json::parse(r.body).at("error"), json::value(gone));
    }
  }
  // The folder moved away kept what it held then; nothing was written into it.
  EXPECT_EQ(read_file(moved / "made0.md"), "made\n");
  // The path now leads to the folder made in the last step, which holds only made4.md, so the
  // update finds nothing, although made0.md still exists in the moved folder.
  EXPECT_EQ(write("update", "made0.md", "changed\n").status, 404U);
  EXPECT_EQ(read_file(moved / "made0.md"), "made\n");
  EXPECT_FALSE(fs::exists(moved / "made1.md"));
}

// Requests on many threads while the folder at the vault's path is swapped
// for another again and again: each reaches one of the two, or finds none.
TEST_F(ApiTest, FolderSwapsUnderConcurrentRequests) {
  namespace fs = std::filesystem;
  const fs::path other = tmp.path() / "other";
  const fs::path aside = tmp.path() / "aside";
  write_file(root / "n.md", "first\n");
  write_file(other / "n.md", "second\n");
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    // Three renames make one swap. Between the first and the second nothing is at the vault's
    // path, which is when a request may find the folder gone.
    for (int round = 0; round < 200; ++round) {
      fs::rename(root, aside);
      fs::rename(other, root);
      fs::rename(aside, other);
    }
    done = true;
  });
  auto reader = [&] {
    while (!done) {
      const ApiReply r = get("read", "n.md");
      if (r.status == 200) {
        const auto content = json::parse(r.body).at("content");
        EXPECT_TRUE(content == "first\n" || content == "second\n") << r.body;
      } else {
        EXPECT_TRUE(r.status == 503 || r.status == 404) << r.status << " " << r.body;
      }
    }
  };
  std::thread a(reader), b(reader);
  // The swapper is joined first because it sets the flag that ends the readers' loops.
  swapper.join();
  a.join();
  b.join();
  EXPECT_EQ(json::parse(get("read", "n.md").body).at("content"), "first\n");  // after an even number of swaps
}

TEST_F(ApiTest, ReadsShowTheUnsavedBufferUntilAForcedWrite) {
  auto read = [&](const char* path) {
    return json::parse(api_->handle("GET", std::string("/v1/read?vault=") + id + "&path=" + path, "").body);
  };
  // The whole reply is compared. Its revision is computed from the buffer's text, not from the
  // file's, so it belongs to the content that the caller was shown.
  EXPECT_EQ(read("open.md"),
            json::parse(R"({"vaultId":")" + id +
                        R"(","relativePath":"open.md","content":"buffer\n","live":true,"dirty":true,"revision":")" +
                        revision("buffer\n") + "\"}"));
  EXPECT_EQ(read("plain.md").at("live"), false);
  // The forced append adds to the file and drops the buffer: "# Open" plus "more" is the result,
  // with no trace of "buffer", and the note is no longer dirty.
  EXPECT_EQ(write("append", "open.md", "more\n", true).status, 200U);
  EXPECT_EQ(read("open.md").at("content"), "# Open\nmore\n");
  EXPECT_EQ(read("open.md").at("dirty"), false);
  EXPECT_EQ(write("append", "plain.md", "line\n").status, 200U);  // joined on a new line
  EXPECT_EQ(read_file(tmp.path() / "v/plain.md"), "plain\nline\n");
  const json::array recent = json::parse(api_->handle("GET", "/v1/recent", "").body).as_array();
  ASSERT_EQ(recent.size(), 2U);
  // The newest comes first: plain.md was written after open.md.
  EXPECT_EQ(recent[0].at("relativePath"), "plain.md");
  EXPECT_EQ(recent[1].at("relativePath"), "open.md");
}

TEST_F(ApiTest, ConcurrentAppendsToOneNoteAreAllKept) {
  write_file(tmp.path() / "v/log.md", "");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value, since the loop changes it while earlier threads are
    // running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Each line is unique: thread 3, for example, writes 300 to 324. Four threads with 25
        // lines each make 100 different lines.
        EXPECT_EQ(write("append", "log.md", std::to_string(t * 100 + i) + "\n").status, 200U);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream lines(read_file(tmp.path() / "v/log.md"));
  std::set<std::string> seen;
  for (std::string line; std::getline(lines, line);) seen.insert(line);
  // An append that overwrote another, or ran into its line, would leave fewer than 100 distinct
  // lines.
  EXPECT_EQ(seen.size(), 100U);
}

TEST_F(ApiTest, WritesNeedTheWriteSwitch) {
  std::vector<Vault> vaults;
  vaults.push_back(vault_at(tmp.path() / "v"));
  // A second API over the same folder and editor, with writing switched off by the false.
  Api read_only(std::move(vaults), editor, ApiConfig{"9.9", "secret", false, 1});
  // The body is well formed, with known fields of the right types, so the refusal is not about its
  // shape.
  const ApiReply r = read_only.handle("POST", "/v1/write", R"({"op":"create","content":"","vault":"x","path":"y"})");
  EXPECT_EQ(r.status, 403U);
  // Reading requests are still answered, and this one tells a client beforehand that writes will
  // be refused.
  EXPECT_EQ(json::parse(read_only.handle("GET", "/v1/info", "").body).at("writeEnabled"), false);
}

}  // namespace
