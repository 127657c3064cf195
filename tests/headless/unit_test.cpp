// Unit tests of the server's parts: note paths and confinement, listing,
// outline, search, atomic writes, the API's access checks and statuses, the
// discovery file and the command line.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/serializer.hpp>

#include <set>

#include "headless/api.hpp"
#include "headless/discovery_file.hpp"
#include "headless/note_write.hpp"
#include "headless/options.hpp"
#include "headless/outline.hpp"
#include "headless/search.hpp"
#include "headless/vault.hpp"
#include "ledrix_lib/json_text.hpp"
#include "ledrix_lib/mcp/discovery.hpp"
#include "files.hpp"
#include "helpers.hpp"
#include "temp_dir.hpp"

namespace {

using ledrix::test::read_file;
using ledrix::test::write_file;

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace ledrix::headless;
using ledrix::Error;
using ledrix::ErrorCode;
using ledrix::test::status_of;
using ledrix::test::TempDir;
using ledrix::test::hits;
using ledrix::test::vault_at;

// The check works on the text of the path alone, without a vault, and gives std::nullopt for a
// usable path or else the reason against it. Dots are judged by where they stand: "a..b/c..md"
// passes because no part of it begins with a dot, while "..hidden.md" and "a/...md" are refused. A
// folder may be named like a note, as in "a.md/b.md".
TEST(NotePath, AcceptsRelativePathsAndRefusesEscapes) {
  for (const char* ok : {"a.md", "Folder/Note.md", "deep/er/x y.md", "x.MD", "a.md/b.md", "a..b/c..md"}) {
    EXPECT_EQ(note_path_problem(ok), std::nullopt) << ok;
  }
  // These are std::string and not char pointers so that the path with a NUL in it keeps its full
  // length of 6; as a C string it would end after "a" and test something else.
  for (const std::string& bad : std::vector<std::string>{"", "/etc/passwd", "../x.md", "a/../../x.md", "a/./b.md", ".", "a//b.md", "a/",
                          std::string("a\0b.md", 6), "..hidden.md", "a/...md"}) {
    EXPECT_NE(note_path_problem(bad), std::nullopt) << bad;
  }
}

// A vault id is the slug of the folder's last name, a dash and 8 characters that depend on the
// whole path. Ids must stay the same from run to run, so the hash is pinned to fixed values below;
// changing it would change the id of a folder that has not moved.
TEST(VaultId, SlugAndStableHash) {
  // Letters become lower case, and a run of other characters gives one dash, so " (" is not
  // doubled; the dash that ")" would leave at the end is trimmed.
  EXPECT_EQ(slug("My Notes (2024)"), "my-notes-2024");
  // Letters outside ASCII count as separators: the leading dashes and Ü vanish at the edge, and ï
  // between "n" and "code" leaves one dash.
  EXPECT_EQ(slug("--Ünïcode--"), "n-code");
  // When nothing usable remains, a fixed word takes the place of the empty slug, so an id does not
  // begin with a dash.
  EXPECT_EQ(slug("日本"), "vault");
  EXPECT_EQ(slug(std::string(60, 'a')).size(), 40U);
  const std::string a = vault_id("/home/u/My Notes");
  EXPECT_EQ(a, vault_id("/home/u/My Notes"));
  // Both folders have the slug "my-notes"; the part made from the full path is what tells them
  // apart.
  EXPECT_NE(a, vault_id("/home/v/My Notes"));
  EXPECT_EQ(a.rfind("my-notes-", 0), 0U);
  EXPECT_EQ(a.size(), std::string("my-notes-").size() + 8);
  // With no bytes to mix in, FNV-1a returns its starting value, so this pins the offset basis; the
  // next check pins one round of the mixing as well.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
}

// A vault with one trap for each way out of it or round in it: hidden names, a file that is no
// note, links to a file and a folder outside, and links to a note and a folder inside. The tests
// share this tree, so an entry added here also changes the expected listings.
class VaultFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path() / "vault";
    write_file(root / "b.md", "# B\n");
    write_file(root / "a/z.md", "z");
    write_file(root / "a/c.MD", "c");
    write_file(root / "notes.txt", "not a note");
    write_file(root / ".hidden/h.md", "hidden");
    write_file(root / ".dot.md", "hidden too");
    write_file(tmp.path() / "secret.md", "outside");
    // This link leads to the folder that holds the vault itself, so a walk that followed it would
    // come back to the vault through out/vault and go round again.
    fs::create_directory_symlink(tmp.path(), root / "out");
    // A relative link is resolved from the folder it lies in, so this one reaches the secret.md
    // beside the vault.
    fs::create_symlink("../secret.md", root / "leak.md");
    fs::create_symlink("a/z.md", root / "alias.md");
    fs::create_directory_symlink("a", root / "loop");
  }
  TempDir tmp;
  fs::path root;
};

TEST_F(VaultFiles, ListsSortedNotesSkippingHiddenLinksOutAndLinkedFolders) {
  const Vault v = vault_at(root);
  // The order is by bytes of the whole path: "a/z.md" precedes "alias.md" because '/' sorts before
  // 'l'. The linked note alias.md is listed since its target is inside, but the linked folder is
  // not entered, or a/z.md would show up again as loop/z.md.
  EXPECT_EQ(list_notes(v), (std::vector<std::string>{"a/c.MD", "a/z.md", "alias.md", "b.md"}));
  // The folder is read afresh each time: a note added and one removed since
  // show in the next listing.
  write_file(root / "a/new.md", "new");
  fs::remove(root / "b.md");
  EXPECT_EQ(list_notes(v), (std::vector<std::string>{"a/c.MD", "a/new.md", "a/z.md", "alias.md"}));
}

TEST_F(VaultFiles, ReadsStayInsideTheVault) {
  const Vault v = vault_at(root);
  EXPECT_EQ(std::get<std::string>(read_note(v, "alias.md")), "z");
  // A path through the linked folder can be read although the listing does not show it; what
  // counts for a read is where the path ends up.
  EXPECT_EQ(std::get<std::string>(read_note(v, "loop/z.md")), "z");
  struct Case {
    const char* path;
    unsigned status;
  };
  // Leaving the vault gives 400 whether the path says so itself or a link leads there. "b.md/x.md"
  // is well formed but lies below a file, so it counts as missing and gives 404.
  for (const Case& c : {Case{"leak.md", 400}, Case{"out/secret.md", 400}, Case{"../secret.md", 400},
                        Case{"missing.md", 404}, Case{"a", 400}, Case{"b.md/x.md", 404}}) {
    auto r = read_note(v, c.path);
    ASSERT_TRUE(is_error(r)) << c.path;
    EXPECT_EQ(status_of(r), c.status) << c.path;
  }
  // The bytes FF and FE occur in no valid UTF-8 text, so the note exists and can be opened but is
  // refused as not being text.
  write_file(root / "bin.md", std::string("\xff\xfe", 2));
  EXPECT_EQ(status_of(read_note(v, "bin.md")), 415U);
}

TEST_F(VaultFiles, WritesGoThroughLinksInsideAndNeverOutside) {
  const Vault v = vault_at(root);
  // A write to a link inside the vault changes the note it points to and
  // keeps the link.
  auto alias = locate_note(v, "alias.md");
  ASSERT_FALSE(is_error(alias));
  // The target carries the path after links are resolved, relative to the vault. The write goes
  // there; renaming a new file onto alias.md would turn the link into a plain file and leave
  // a/z.md as it was.
  EXPECT_EQ(std::get<WriteTarget>(alias).real_path, "a/z.md");
  ASSERT_FALSE(is_error(replace_note(std::get<WriteTarget>(alias), "new z")));
  EXPECT_TRUE(fs::is_symlink(root / "alias.md"));
  EXPECT_EQ(read_file(root / "a/z.md"), "new z");

  EXPECT_EQ(status_of(locate_note(v, "leak.md")), 400U);
  EXPECT_EQ(status_of(prepare_new_note(v, "out/new.md")), 400U);
  EXPECT_EQ(status_of(prepare_new_note(v, "b.md")), 409U);
  // A new note fails on the name being taken, even by a link that leads outside, so this is 409
  // where locate_note gives 400 for the same path.
  EXPECT_EQ(status_of(prepare_new_note(v, "leak.md")), 409U);
  // A folder would have to stand where the note b.md is, which is a conflict for a create, while a
  // read of the same path gives 404.
  EXPECT_EQ(status_of(prepare_new_note(v, "b.md/x.md")), 409U);
  EXPECT_EQ(read_file(tmp.path() / "secret.md"), "outside");
  EXPECT_FALSE(fs::exists(tmp.path() / "new.md"));
}

TEST_F(VaultFiles, CreateMakesFoldersAndNeverReplacesANoteThatAppeared) {
  const Vault v = vault_at(root);
  // Preparing already creates the missing folders, before a byte of the note is written; the note
  // itself comes with create_note.
  auto target = prepare_new_note(v, "x/y/new.md");
  ASSERT_FALSE(is_error(target));
  EXPECT_TRUE(fs::is_directory(root / "x/y"));
  write_file(root / "x/y/new.md", "theirs");  // appears between the check and the write
  // The name was free when the target was prepared, so the 409 has to come from create_note
  // itself. It may not rely on the earlier check, or it would overwrite the other writer's text.
  EXPECT_EQ(status_of(create_note(std::get<WriteTarget>(target), "mine")), 409U);
  EXPECT_EQ(read_file(root / "x/y/new.md"), "theirs");

  // The folder x is there from the first target, so this also covers a parent that exists.
  auto fresh = prepare_new_note(v, "x/other.md");
  ASSERT_FALSE(is_error(fresh));
  ASSERT_FALSE(is_error(create_note(std::get<WriteTarget>(fresh), "mine")));
  EXPECT_EQ(read_file(root / "x/other.md"), "mine");
  // No temporary file is left behind.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // rfind with position 0 compares at the start of the name only. The walk comes after a refused
    // and a successful create, so both have to clean up.
    EXPECT_EQ(e.path().filename().string().rfind(".ledrix-", 0), std::string::npos) << e.path();
  }
}

// The mode 0640 is neither the 0600 of a private temporary file nor the common default 0644, so
// finding it afterwards shows that the old note's mode was carried over. The mask 0777 drops the
// file type bits from st_mode.
TEST_F(VaultFiles, ReplaceKeepsPermissionBits) {
  const Vault v = vault_at(root);
  ::chmod((root / "b.md").c_str(), 0640);
  auto t = locate_note(v, "b.md");
  ASSERT_FALSE(is_error(t));
  ASSERT_FALSE(is_error(replace_note(std::get<WriteTarget>(t), "# B2\n")));
  struct stat st {};
  ASSERT_EQ(::stat((root / "b.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640U);
  EXPECT_EQ(read_file(root / "b.md"), "# B2\n");
}

// The front matter has to be cut off before the Markdown is parsed: "title: x" followed by "---"
// would otherwise be a level 2 heading. The fenced and the indented "#" lines and the one in the
// HTML comment are no headings either.
TEST(Outline, HeadingsFromCommonMark) {
  const std::string note =
      "---\n"
      "title: x\n"
      "---\n"
      "# Title *with* `code`\n"
      "\n"
      "```\n"
      "# not a heading\n"
      "```\n"
      "    # indented code\n"
      "Setext\n"
      "======\n"
      "\n"
      "### Third ###\n"
      "<!-- # comment -->\n"
      "> ## Quoted\n";
  const std::vector<Heading> expected = {
      {1, "Title with code", 4}, {1, "Setext", 10}, {3, "Third", 13}, {2, "Quoted", 15}};
  EXPECT_EQ(std::get<std::vector<Heading>>(outline(note)), expected);
  EXPECT_EQ(outline_json({{2, "A \"q\"", 3}}), R"([{"level":2,"text":"A \"q\"","line":3}])");
  // An unterminated front matter is ordinary Markdown.
  EXPECT_EQ(std::get<std::vector<Heading>>(outline("---\n# H\n")), (std::vector<Heading>{{1, "H", 2}}));
}

TEST(Search, HitsPerLineWithSpans) {
  const std::string text = "Alpha beta\r\nbetamax a+b\n\nthe BETA end";
  struct Case {
    // The three switches default to off, so a row of the table names just the ones it turns on, in
    // the order case, whole word, regex.
    Case(std::string pattern, std::string expected_hits, bool cs = false, bool ww = false, bool rx = false)
        : expected(std::move(expected_hits)) {
      q.text = std::move(pattern);
      q.case_sensitive = cs;
      q.whole_word = ww;
      q.regex = rx;
    }
    SearchQuery q;
    std::string expected;
  };
  // Whole word drops "betamax", and "a+b" is taken literally unless regex is on. The anchors ^ and
  // $ stand for the ends of one line, and an empty match is a hit whose start equals its end.
  // Faults in the pattern come back as text with "error: " in front.
  const std::vector<Case> cases = {
      {"beta", R"({"line":1,"content":"Alpha beta","start":6,"end":10},)"
                 R"({"line":2,"content":"betamax a+b","start":0,"end":4},)"
                 R"({"line":4,"content":"the BETA end","start":4,"end":8})"},
      {"BETA", R"({"line":4,"content":"the BETA end","start":4,"end":8})", true},
      {"beta", R"({"line":1,"content":"Alpha beta","start":6,"end":10},)"
                              R"({"line":4,"content":"the BETA end","start":4,"end":8})", false, true},
      {"a+b", R"({"line":2,"content":"betamax a+b","start":8,"end":11})"},
      {"^b\\w+", R"({"line":2,"content":"betamax a+b","start":0,"end":7})", false, false, true},
      {"end$", R"({"line":4,"content":"the BETA end","start":9,"end":12})", false, false, true},
      {"beta\\s+betamax", "", false, false, true},  // never across a line feed
      {"^$", R"({"line":3,"content":"","start":0,"end":0})", false, false, true},
      {"(", "error: invalid pattern: missing ): (", false, false, true},
      {"", "error: the search text is empty"},
  };
  for (const Case& c : cases) EXPECT_EQ(hits(c.q, text), c.expected) << c.q.text;
  // A pattern that backtracking engines take exponential time on.
  EXPECT_EQ(hits({"(a*)*b", false, false, true}, std::string(100000, 'a')), "");
}

TEST(Search, AcrossVaultsWithThreadsAndUnsavedBuffers) {
  TempDir tmp;
  // Names run from n100.md to n199.md, equally long so that their sorted order is the numeric one.
  // One in ten, n100.md, n110.md and so on up to n190.md, has the word on its second line: ten
  // hits in this vault.
  for (int i = 0; i < 100; ++i) {
    std::string name = std::to_string(100 + i);
    name.insert(0, 1, 'n');
    name.append(".md");
    write_file(tmp.path() / "one" / name, i % 10 == 0 ? "x\nneedle\n" : "hay\n");
  }
  write_file(tmp.path() / "two/a.md", "needle");
  write_file(tmp.path() / "two/b.md", "hay");
  const Vault one = vault_at(tmp.path() / "one");
  const Vault two = vault_at(tmp.path() / "two");
  auto p = SearchPattern::compile({"needle"});
  ASSERT_FALSE(is_error(p));
  // The text returned here is searched in place of the file on disk, and std::nullopt means that
  // there is no such text. Comparing addresses works only if search_json hands over the very
  // vaults it was given, not copies. The lookup changes nothing, so calls from several threads do
  // not disturb each other.
  BufferLookup buffers = [&](const Vault& v, const std::string& path) -> std::optional<std::string> {
    if (&v == &two && path == "b.md") return std::string("unsaved needle");
    return std::nullopt;
  };
  const std::string single = std::get<std::string>(search_json({&one, &two}, std::get<SearchPattern>(p), buffers, {}));
  SearchLimits four;
  four.threads = 4;
  // The output must be the same byte for byte with four threads, so results are put in order of
  // vault and path, not in the order in which threads finish.
  EXPECT_EQ(std::get<std::string>(search_json({&one, &two}, std::get<SearchPattern>(p), buffers, four)), single);
  const json::array results = json::parse(single).as_array();
  // Ten notes from the first vault and two from the second: index 9 is the last of the first, 10
  // is two/a.md from disk and 11 is two/b.md, whose file says "hay" and which matches through its
  // buffer alone.
  ASSERT_EQ(results.size(), 12U);
  EXPECT_EQ(results[0].at("relativePath"), "n100.md");
  EXPECT_EQ(results[0].at("vaultId"), one.id.c_str());
  EXPECT_EQ(results[0].at("hits").at(0).at("line"), 2);
  EXPECT_EQ(results[9].at("relativePath"), "n190.md");
  EXPECT_EQ(results[11].at("relativePath"), "b.md");
  EXPECT_EQ(results[11].at("hits").at(0).at("content"), "unsaved needle");
}

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(tmp.path() / "v/open.md", "# Open\n");
    write_file(tmp.path() / "v/plain.md", "plain");
    std::vector<Vault> vaults;
    vaults.push_back(vault_at(tmp.path() / "v"));
    // The id is copied out first, because the vaults are moved into the Api two lines further
    // down.
    id = vaults[0].id;
    // From here on open.md has two texts, "# Open\n" on disk and "buffer\n" unsaved in the editor;
    // the tests of conflicts and of reads rest on that difference.
    editor.set_unsaved({id, "open.md"}, "buffer\n");
    api = std::make_unique<Api>(std::move(vaults), editor, ApiConfig{"9.9", "secret", true, 2});
  }
  // The request passes through handle() as serialized JSON, so parsing the body is part of what is
  // tested. Host and token play no part here: handle() is not given them, and refuse() checks them
  // separately.
  ApiReply write(const std::string& op, const std::string& path, const std::string& content, bool force = false) {
    json::object body{{"op", op}, {"vault", id}, {"path", path}, {"content", content}, {"force", force}};
    return api->handle("POST", "/v1/write", json::serialize(body));
  }
  TempDir tmp;
  EditorState editor;
  std::string id;
  // Members are destroyed in reverse order, so the Api goes before the editor state and the folder
  // it was built on.
  std::unique_ptr<Api> api;
};

TEST_F(ApiTest, RefusesForeignHostsAndWrongTokens) {
  for (const char* host : {"127.0.0.1", "127.0.0.1:8080", "localhost", "LocalHost:1"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  for (const char* host : {"", "evil.com", "127.0.0.1.evil.com", "localhost:x", "127.0.0.2", "localhost.:80",
                           "[::1]:80", "127.0.0.1:"}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
  EXPECT_EQ(api->refuse("127.0.0.1:1", "Bearer secret"), std::nullopt);
  // One character too few and one too many are both refused, so the token is compared in full and
  // not as a prefix. The scheme word is matched with its capital letter.
  for (const char* auth : {"", "Bearer", "Bearer secre", "Bearer secret2", "bearer secret", "Basic secret"}) {
    auto r = api->refuse("127.0.0.1", auth);
    ASSERT_TRUE(r) << auth;
    EXPECT_EQ(r->status, 401U) << auth;
  }
  // The token is right here, so the 403 can come only from the host.
  EXPECT_EQ(api->refuse("evil.com", "Bearer secret")->status, 403U);
}

TEST_F(ApiTest, StatusesOfRequests) {
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    unsigned status;
  };
  // An unknown address gives 404 and a known one with the wrong method 405; a missing vault
  // parameter gives 400 and an unknown id 404. Escapes are decoded before the path is checked, so
  // "..%2Fx.md" is refused as "../x.md". The body's types are checked before the vault is looked
  // up: with "force":"yes" the unknown vault zzz gives 400, not 404.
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
    const ApiReply r = api->handle(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
    // The parser throws on malformed text, so error replies must be JSON as well, with the reason
    // under "error".
    const json::value body = json::parse(r.body);
    if (r.status != 200) {
      EXPECT_TRUE(body.as_object().at("error").is_string()) << r.body;
    }
  }
  EXPECT_EQ(write("update", "missing.md", "x").status, 404U);
  EXPECT_EQ(write("append", "missing.md", "x").status, 404U);
  // The unsaved buffer is what stands in the way of these two writes. Forcing overrides that
  // conflict but not an existing name, so the forced create below is still refused.
  EXPECT_EQ(write("update", "open.md", "x").status, 409U);
  EXPECT_EQ(write("append", "open.md", "x").status, 409U);
  EXPECT_EQ(write("create", "open.md", "x", true).status, 409U);
  EXPECT_EQ(read_file(tmp.path() / "v/open.md"), "# Open\n");
}

TEST_F(ApiTest, ReadsShowTheUnsavedBufferUntilAForcedWrite) {
  auto read = [&](const char* path) {
    return json::parse(api->handle("GET", std::string("/v1/read?vault=") + id + "&path=" + path, "").body);
  };
  // The replies are compared as parsed values, so the order of the keys does not matter.
  EXPECT_EQ(read("open.md"), json::parse(R"({"vaultId":")" + id +
                                         R"(","relativePath":"open.md","content":"buffer\n","live":true,"dirty":true})"));
  EXPECT_EQ(read("plain.md").at("live"), false);
  EXPECT_EQ(write("append", "open.md", "more\n", true).status, 200U);
  // A forced append joins the new text to the note on disk, not to the buffer, so "buffer\n" is
  // lost. The disk text already ends with a line feed and no second one is put in, unlike "plain"
  // below, which gets one.
  EXPECT_EQ(read("open.md").at("content"), "# Open\nmore\n");
  EXPECT_EQ(read("open.md").at("dirty"), false);
  EXPECT_EQ(write("append", "plain.md", "line\n").status, 200U);  // joined on a new line
  EXPECT_EQ(read_file(tmp.path() / "v/plain.md"), "plain\nline\n");
  const json::array recent = json::parse(api->handle("GET", "/v1/recent", "").body).as_array();
  // Each note is listed once however many requests named it, with the latest first: plain.md was
  // written after open.md.
  ASSERT_EQ(recent.size(), 2U);
  EXPECT_EQ(recent[0].at("relativePath"), "plain.md");
  EXPECT_EQ(recent[1].at("relativePath"), "open.md");
}

// An append has to read the old text and write the longer one as a single step. If two requests
// read the same old text, the later write would drop the other's line and the count at the end
// would fall short.
TEST_F(ApiTest, ConcurrentAppendsToOneNoteAreAllKept) {
  write_file(tmp.path() / "v/log.md", "");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value, since the loop goes on changing t while the threads
    // run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // With i below 25, t * 100 + i gives 0 to 24, 100 to 124 and so on, so the 4 times 25
        // lines are all different and the set must hold 100.
        EXPECT_EQ(write("append", "log.md", std::to_string(t * 100 + i) + "\n").status, 200U);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream lines(read_file(tmp.path() / "v/log.md"));
  std::set<std::string> seen;
  for (std::string line; std::getline(lines, line);) seen.insert(line);
  EXPECT_EQ(seen.size(), 100U);
}

TEST_F(ApiTest, WritesNeedTheWriteSwitch) {
  std::vector<Vault> vaults;
  vaults.push_back(vault_at(tmp.path() / "v"));
  Api read_only(std::move(vaults), editor, ApiConfig{"9.9", "secret", false, 1});
  // The vault "x" does not exist, yet the answer is 403 and not 404: the switch is checked before
  // the request is looked at further.
  const ApiReply r = read_only.handle("POST", "/v1/write", R"({"op":"create","content":"","vault":"x","path":"y"})");
  EXPECT_EQ(r.status, 403U);
  EXPECT_EQ(json::parse(read_only.handle("GET", "/v1/info", "").body).at("writeEnabled"), false);
}

TEST(Discovery, PrivateFileReplacingALinkWithoutFollowingIt) {
  TempDir tmp;
  const fs::path path = tmp.path() / "config/app/cli.json";
  fs::create_directories(path.parent_path());
  write_file(tmp.path() / "victim", "keep");
  fs::create_symlink(tmp.path() / "victim", path);
  // The quote in the token has to be escaped in the file and read back unchanged for the
  // comparison below to hold.
  const ledrix::mcp::discovery::CliJson record{4242, "tok\"en", "1.0", "app.id"};
  auto published = publish_discovery(path, record);
  ASSERT_FALSE(ledrix::is_error(published));
  EXPECT_EQ(read_file(tmp.path() / "victim"), "keep");
  EXPECT_EQ(ledrix::mcp::discovery::read_trusted_cli_json(path), record);
  struct stat st {};
  // lstat looks at the path itself. Had the link been kept, stat would report on the victim file
  // instead. The file holds the token, so only its owner may read it.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);

  // Removal leaves a file that another server wrote in the meantime.
  write_file(tmp.path() / "other", "x");
  fs::rename(tmp.path() / "other", path);
  // The path now names a different file, so remove() must tell its own file from another one at
  // the same place; deleting by name would take away the other server's record.
  std::get<DiscoveryFile>(published).remove();
  EXPECT_TRUE(fs::exists(path));

  const fs::path fresh = tmp.path() / "new/deeper/cli.json";
  auto again = publish_discovery(fresh, record);
  ASSERT_FALSE(ledrix::is_error(again));
  ASSERT_EQ(::stat(fresh.parent_path().c_str(), &st), 0);
  // Folders that were missing are created for the owner alone, as the file is.
  EXPECT_EQ(st.st_mode & 0777, 0700U);
  std::get<DiscoveryFile>(again).remove();
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_EQ(std::get<std::string>(make_token()).size(), 64U);
  EXPECT_NE(std::get<std::string>(make_token()), std::get<std::string>(make_token()));
}

TEST(Options, ParsesAndRefuses) {
  // --tab and --active belong to the last --vault before them, so their order matters: x.md goes
  // to index 0, "a", and y.md to index 1, "b".
  auto o = parse_options({"--vault", "a", "--tab", "x.md", "--vault", "b", "--active", "y.md", "--write", "--port",
                          "8080", "--max-body-bytes", "10"});
  ASSERT_FALSE(ledrix::is_error(o));
  const Options& opts = std::get<Options>(o);
  EXPECT_EQ(opts.vaults, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(opts.tabs.at(0).vault, 0U);
  EXPECT_EQ(opts.active->vault, 1U);
  EXPECT_TRUE(opts.write);
  EXPECT_EQ(opts.port, 8080);
  EXPECT_EQ(opts.limits.max_body_bytes, 10U);
  struct Refusal {
    std::vector<std::string> args;
    std::string message;
  };
  // The full messages are compared because the user sees them; the program puts its name in front.
  // 65536 is one more than a 16-bit port can hold. parse_options itself knows no --config, so that
  // option has to be dealt with before the arguments get here.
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
  // Asking for help lifts the rule that a vault is required.
  EXPECT_TRUE(std::get<Options>(parse_options({"--help"})).help);
}

// The command's write body used boost::json::serializer; the shared writer
// must give the same bytes for every kind of text, including bytes that are
// not UTF-8 (the command sends them as they are). The server's variant
// repairs those instead.
TEST(JsonText, EscapesLikeBoostJson) {
  // The serializer hands out its result in pieces of at most 64 bytes, as views into the buffer,
  // so each piece is appended before the next read overwrites it.
  auto boost_form = [](std::string_view s) {
    boost::json::serializer sr;
    sr.reset(s);
    std::string out;
    char buffer[64];
    while (!sr.done()) out += sr.read(buffer, sizeof buffer);
    return out;
  };
  // These cover characters that some writers escape and others do not, such as the slash, DEL and
  // the line separators U+2028 and U+2029, then text of two and four bytes, broken UTF-8, a NUL
  // inside the text and the short escapes.
  std::vector<std::string> cases = {"", "a/b", "\x7f", "\xe2\x80\xa8\xe2\x80\xa9", "\xc3\xa9\xf0\x9f\x98\x80",
                                    "\xff\xc3", std::string("\0x", 2), "\"\\\b\f\n\r\t\x1f"};
  // The "z" after each of the 32 control characters shows that the text goes on correctly behind
  // the escape; building the string by count keeps the NUL.
  for (int c = 0; c < 0x20; ++c) cases.push_back(std::string(1, static_cast<char>(c)) + "z");
  for (const std::string& c : cases) {
    std::string ours;
    ledrix::json_text::append_string_as_is(ours, c);
    EXPECT_EQ(ours, boost_form(c)) << c;
  }
  std::string repaired;
  ledrix::json_text::append_string(repaired, "a\xff");
  // The single bad byte becomes U+FFFD, which is the three bytes EF BF BD in UTF-8, and the valid
  // "a" before it is kept.
  EXPECT_EQ(repaired, "\"a\xef\xbf\xbd\"");
}

}  // namespace
