// Tests of the server's notes side under hostile vaults and requests: what a
// note is, notes too large to hold, file-system failures, deep folders,
// search budgets, line breaks, whole words, outlines of pathological notes
// and the clean-up of temporary files.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "files.hpp"
#include "helpers.hpp"
#include "headless/api.hpp"
#include "headless/lines.hpp"
#include "headless/note_write.hpp"
#include "headless/outline.hpp"
#include "headless/search.hpp"
#include "headless/vault.hpp"
#include "temp_dir.hpp"

namespace ledrix::headless {
// Drives the headless API in process by handing methods, targets and bodies to Api::handle, then
// checks the status, the reply and often the disk as well. With the Notes fixture, a test fills
// the vault folder and then calls start(), which builds the vault and sets the id that the request
// helpers put into what they send. Other tests call note_path_problem, outline, hits or
// remove_stale_temporaries directly. Resource limits, signal handling and user ids belong to the
// whole process, so tests that change them restore them or work in a forked child. The printer
// lets a failed comparison show a heading's fields.
void PrintTo(const Heading& h, std::ostream* os) { *os << "{" << h.level << ", \"" << h.text << "\", " << h.line << "}"; }
}  // namespace ledrix::headless

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace ledrix::headless;
using ledrix::Error;
using ledrix::ErrorCode;
using ledrix::test::status_of;
using ledrix::test::read_file;
using ledrix::test::TempDir;
using ledrix::test::hits;
using ledrix::test::vault_at;
using ledrix::test::write_file;

// Sets a resource limit for one scope.
class ScopedLimit {
 public:
  ScopedLimit(int resource, rlim_t soft) : resource_(resource) {
    ::getrlimit(resource_, &old_);
    rlimit lowered = old_;
    // Only the soft limit changes. The hard limit stays as it was, because a process without
    // privileges could not raise it again and the destructor's restore would fail.
    lowered.rlim_cur = soft;
    ::setrlimit(resource_, &lowered);
  }
  ~ScopedLimit() { ::setrlimit(resource_, &old_); }
  // A copy would restore the old limit when it is destroyed, while the original's scope may still
  // be running.
  ScopedLimit(const ScopedLimit&) = delete;
  ScopedLimit& operator=(const ScopedLimit&) = delete;

 private:
  int resource_;
  rlimit old_{};
};

// A server's API over one vault folder, with writes allowed.
class Notes : public ::testing::Test {
 protected:
  void SetUp() override { root = tmp.path() / "v"; fs::create_directories(root); }

  // Starts the API over the vault as it is now.
  Api& start(ApiConfig config = {}) {
    // The token and the write switch are set after the caller's config comes in, so a test cannot
    // override them through its argument.
    config.token = "secret";
    config.write_enabled = true;
    std::vector<Vault> vaults;
    vaults.push_back(vault_at(root));
    // The id has to be read before the vector is moved into the Api on the next line.
    id = vaults[0].id;
    // A second call to start() destroys the previous Api, so references returned earlier then
    // dangle.
    api_ = std::make_unique<Api>(std::move(vaults), editor, std::move(config));
    return *api_;
  }
  std::string query(const std::string& path) const {
    // The path goes in without percent-encoding, so callers must pass paths free of characters
    // that mean something in a query, such as & or %.
    return "vault=" + id + "&path=" + path;
  }
  ApiReply get(const std::string& endpoint, const std::string& path) {
    return api_->handle("GET", "/v1/" + endpoint + "?" + query(path), "");
  }
  ApiReply write(const std::string& op, const std::string& path, const std::string& content) {
    // Serializing a JSON object escapes the path and content, so line breaks and quotes need no
    // care from the caller.
    const json::object body{{"op", op}, {"vault", id}, {"path", path}, {"content", content}};
    return api_->handle("POST", "/v1/write", json::serialize(body));
  }
  ApiReply search(const std::string& q, const std::string& flags = "") {
    return api_->handle("GET", "/v1/search?q=" + q + flags, "");
  }

  TempDir tmp;
  fs::path root;
  EditorState editor;
  std::string id;
  // Members are destroyed in reverse order, so the Api goes before the editor state and the
  // temporary folder declared above it.
  std::unique_ptr<Api> api_;
};

TEST_F(Notes, ReadsAndWritesReachNotesOnly) {
  write_file(root / ".git/config", "[core]\n");
  write_file(root / ".obsidian/app.md", "hidden");
  write_file(root / "notes.txt", "text");
  write_file(root / "real.md", "# Real\n");
  // config.md has a note's name but leads to a file that is none, and the folder link "git" gives
  // .git a name without its dot. Only alias.md leads to a real note, so the listing has it and
  // leaves the other two links out.
  fs::create_symlink(".git/config", root / "config.md");
  fs::create_directory_symlink(".git", root / "git");
  fs::create_symlink("real.md", root / "alias.md");
  Api& a = start();
  EXPECT_EQ(list_notes(a.vaults()[0]), (std::vector<std::string>{"alias.md", "real.md"}));

  for (const char* path : {".git/config", ".git/x.md", ".obsidian/app.md", "notes.txt", "config.md", "git/HEAD.md",
                           "real.md/", "real"}) {
    for (const char* endpoint : {"read", "outline"}) {
      const unsigned status = get(endpoint, path).status;
      EXPECT_TRUE(status == 400 || status == 404) << endpoint << " " << path << ": " << status;
    }
    for (const char* op : {"create", "update", "append"}) {
      const ApiReply r = write(op, path, "planted");
      // Several refusals are accepted because the reason differs with the path and the operation.
      // The checks on the disk after the loop show that no refused write left anything behind.
      EXPECT_TRUE(r.status == 400 || r.status == 404 || r.status == 409)
          << op << " " << path << ": " << r.status << " " << r.body;
    }
  }
  EXPECT_EQ(read_file(root / ".git/config"), "[core]\n");
  EXPECT_FALSE(fs::exists(root / ".git/x.md"));
  EXPECT_FALSE(fs::exists(root / "git/HEAD.md"));
  EXPECT_EQ(read_file(root / "notes.txt"), "text");
  // A link to a note is a note.
  EXPECT_EQ(get("read", "alias.md").status, 200U);
  EXPECT_EQ(write("append", "alias.md", "more").status, 200U);
  // The append goes through the link into its target and adds no line break of its own: "# Real\n"
  // plus "more".
  EXPECT_EQ(read_file(root / "real.md"), "# Real\nmore");
}

TEST(NotePath, RefusesWhatIsNoNote) {
  // Three bytes are kept for ".md", so the first name is exactly at the limit and the added "x"
  // puts the second one byte over it.
  const std::string long_name(MAX_NOTE_NAME_BYTES - 3, 'n');
  EXPECT_EQ(note_path_problem(long_name + ".md"), std::nullopt);
  EXPECT_NE(note_path_problem(long_name + "x.md"), std::nullopt);
  std::string deep;
  while (deep.size() + 100 < MAX_NOTE_PATH_BYTES) deep += "d/";
  // The folders stop within 100 bytes of the path limit and the name fills the rest, ".md"
  // included. The name therefore stays short, and the path as a whole lands exactly on its limit.
  const std::string longest = deep + std::string(MAX_NOTE_PATH_BYTES - deep.size() - 3, 'n') + ".md";
  EXPECT_EQ(note_path_problem(longest), std::nullopt);
  EXPECT_NE(note_path_problem("n" + longest), std::nullopt);
  // In order: a hidden file, a hidden folder, ".md" not at the end, no dot, nothing before the
  // extension, a longer extension, and two names that are not UTF-8. The byte 0xFF never occurs in
  // UTF-8, and 0xC3 needs a continuation byte where a dot follows.
  for (const char* bad : {".x.md", "a/.b/c.md", "x.md.txt", "md", ".md", "x.mdx", "\xff.md", "a/\xc3.md"}) {
    EXPECT_NE(note_path_problem(bad), std::nullopt) << bad;
  }
}

TEST_F(Notes, NamesTooLongAreBadRequests) {
  start();
  // Linux file systems commonly allow 255 bytes for a name, so the system would refuse this one
  // too. The answer must still be 400, whether the long name is the file's or a folder's.
  const std::string name(300, 'n');
  for (const std::string& path : {name + ".md", "folder/" + name + ".md", name + "/x.md"}) {
    EXPECT_EQ(get("read", path).status, 400U) << path.size();
    for (const char* op : {"create", "update", "append"}) EXPECT_EQ(write(op, path, "x").status, 400U) << op;
  }
  std::string deep;
  // 2048 times "a/" makes 4096 bytes, as long as Linux's PATH_MAX before the file name is added.
  // The refusal must come before the first folder is made.
  for (int i = 0; i < 2048; ++i) deep += "a/";
  EXPECT_EQ(write("create", deep + "x.md", "x").status, 400U);
  EXPECT_FALSE(fs::exists(root / "a"));
}

TEST_F(Notes, OversizedNotesAreRefusedAndSkippedBySearch) {
  // A sparse note far larger than memory: nothing of it may be read.
  write_file(root / "huge.md", "");
  // Giving the 100 the type off_t keeps the shift out of int, which 100 GiB would overflow.
  ASSERT_EQ(::truncate((root / "huge.md").c_str(), off_t{100} << 30), 0);
  write_file(root / "small.md", "needle\n");
  // 15 characters and the line break are 16 bytes, exactly the limit set below: reading it works,
  // while appending one byte would make 17 and is refused.
  write_file(root / "limit.md", std::string(15, 'x') + "\n");
  ApiConfig config;
  config.max_note_bytes = 16;
  start(config);
  for (const char* endpoint : {"read", "outline"}) {
    const ApiReply r = get(endpoint, "huge.md");
    EXPECT_EQ(r.status, 413U) << endpoint;
    EXPECT_TRUE(json::parse(r.body).at("error").is_string());
  }
  EXPECT_EQ(get("read", "limit.md").status, 200U);
  EXPECT_EQ(write("append", "huge.md", "x").status, 413U);
  EXPECT_EQ(write("append", "limit.md", "x").status, 413U);
  EXPECT_EQ(write("update", "small.md", std::string(17, 'x')).status, 413U);
  EXPECT_EQ(write("create", "new/big.md", std::string(17, 'x')).status, 413U);
  // The size is checked before folders are made, so the refused create leaves no "new" behind.
  EXPECT_FALSE(fs::exists(root / "new"));
  // 10 + 6 bytes are again exactly 16, and the text keeps the "needle" that the search below has
  // to find.
  EXPECT_EQ(write("update", "small.md", std::string(10, 'x') + "needle").status, 200U);

  const ApiReply found = search("needle");
  ASSERT_EQ(found.status, 200U) << found.body;
  const json::array results = json::parse(found.body).as_array();
  // The huge note is passed over without failing the search, which still answers 200 with the one
  // hit.
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0].at("relativePath"), "small.md");
}

// Runs `f` in a child process without the powers of root (as "nobody" when
// the tests run as root) and gives the status it returns.
unsigned unprivileged(const std::function<unsigned()>& f) {
  // The child works on a copy of the memory, so what a request changes in the Api is lost with it.
  // Only changes on the disk reach the parent.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first, since a process that has given up root may no longer change it. A
    // failure exits with 255, which the parent reads as 455, a status no test expects.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(255);
    // An exit status has only 8 bits, so 200 is taken off here and added back by the parent: 403
    // travels as 203. _exit() skips the exit handlers and stream buffers inherited from the
    // parent.
    _exit(static_cast<int>(f() - 200));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Zero stands for a child that did not exit normally, for instance one killed by a signal.
  return WIFEXITED(status) ? static_cast<unsigned>(WEXITSTATUS(status)) + 200 : 0;
}

TEST_F(Notes, PermissionFailuresAre403AndFailedCreatesLeaveNoFolders) {
  write_file(root / "locked.md", "secret");
  write_file(root / "open/note.md", "x");
  ::chmod(tmp.path().c_str(), 0755);
  ::chmod(root.c_str(), 0555);
  ::chmod((root / "locked.md").c_str(), 0200);
  // The folder of "open" belongs to the user of the child, the note in it not.
  ::chmod((root / "open/note.md").c_str(), 0200);
  // Giving away a folder takes root. Without root the child is the same user and owns the folder
  // already; either way it may create files beside the note but not read it, which makes the
  // append fail.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((root / "open").c_str(), 65534, 65534), 0);
  }
  start();
  EXPECT_EQ(unprivileged([&] { return write("create", "x.md", "x").status; }), 403U);
  EXPECT_EQ(unprivileged([&] { return write("create", "new/deeper/x.md", "x").status; }), 403U);
  EXPECT_EQ(unprivileged([&] { return write("update", "locked.md", "x").status; }), 403U);
  EXPECT_EQ(unprivileged([&] { return get("read", "locked.md").status; }), 403U);
  EXPECT_EQ(unprivileged([&] { return write("append", "open/note.md", "x").status; }), 403U);
  EXPECT_FALSE(fs::exists(root / "new"));
  ::chmod(root.c_str(), 0755);
}

TEST_F(Notes, ACreateThatFailsTakesItsNewFoldersAway) {
  start();
  // Files may not grow past 1000 bytes: the temporary file's write fails
  // after its folders were made.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  {
    // By default SIGXFSZ kills the process; while it is ignored, a write past the limit fails with
    // EFBIG instead. The limit must therefore begin after the signal is ignored and end before the
    // old handler returns.
    const ScopedLimit limit(RLIMIT_FSIZE, 1000);
    EXPECT_EQ(write("create", "one/two/three/x.md", std::string(2000, 'x')).status, 413U);
  }
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(fs::exists(root / "one"));
  // The same path works once the limit is gone, so the failure left nothing that stands in the
  // way.
  EXPECT_EQ(write("create", "one/two/three/x.md", "fine").status, 200U);
  EXPECT_EQ(read_file(root / "one/two/three/x.md"), "fine");
}

TEST_F(Notes, DeepFoldersAreWalkedWithOneDescriptor) {
  std::string deep;
  for (int i = 0; i < 600; ++i) deep += "d/";
  write_file(root / (deep + "deep.md"), "needle deep down\n");
  write_file(root / "top.md", "needle\n");
  Api& a = start();
  // Set only after the tree exists. A walk that kept one descriptor open per level would need 600
  // here and run out at 128, a limit the four searching threads below also share.
  const ScopedLimit few_descriptors(RLIMIT_NOFILE, 128);
  EXPECT_EQ(list_notes(a.vaults()[0]), (std::vector<std::string>{deep + "deep.md", "top.md"}));
  std::vector<std::thread> readers;
  std::atomic<int> found{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      const ApiReply r = search("needle");
      if (r.status == 200 && json::parse(r.body).as_array().size() == 2) ++found;
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(found.load(), 4);
  EXPECT_EQ(get("read", deep + "deep.md").status, 200U);
}

TEST_F(Notes, SearchStopsAtItsBudgetAndWhenStopped) {
  for (int i = 0; i < 40; ++i) write_file(root / (std::to_string(i) + ".md"), "needle\n");
  ApiConfig config;
  // With no time at all the deadline has passed when the search begins, so the outcome does not
  // depend on the machine's speed.
  config.search_timeout = std::chrono::milliseconds(0);
  Api& timed = start(config);
  const ApiReply late = timed.handle("GET", "/v1/search?q=needle", "");
  EXPECT_EQ(late.status, 503U);
  EXPECT_EQ(json::parse(late.body).at("error"), "the search took longer than its limit of 0 ms");

  // Stopped from inside the search, after its first note.
  std::stop_source stop;
  auto pattern = SearchPattern::compile({"needle"});
  ASSERT_FALSE(is_error(pattern));
  const Vault vault = vault_at(root);
  // The lookup serves as a hook into the running search: it requests the stop and returns no
  // buffer. The error checked below must then replace whatever was found so far.
  BufferLookup buffers = [&](const Vault&, const std::string&) -> std::optional<std::string> {
    stop.request_stop();
    return std::nullopt;
  };
  SearchLimits limits;
  limits.stop = stop.get_token();
  auto result = search_json({&vault}, std::get<SearchPattern>(pattern), buffers, limits);
  EXPECT_EQ(std::get<Error>(result), (Error{ErrorCode::unavailable, "the search was cancelled"}));

  // Inside a note, between the windows of lines it is searched in.
  std::string out;
  // The deadline is the present moment, so the budget is used up before the first window and the
  // hit in the text is not reported.
  const SearchBudget spent(std::chrono::steady_clock::now(), {});
  EXPECT_EQ(std::get<SearchPattern>(pattern).append_hits("needle\n", out, spent), 0U);
}

SearchQuery regex(std::string text, bool whole_word = false) {
  SearchQuery q;
  q.text = std::move(text);
  q.regex = true;
  q.whole_word = whole_word;
  return q;
}

TEST(Lines, SearchAndOutlineAgreeOnLfCrLfAndCr) {
  const std::string lf = "# One\nfoo\n\nbar foo\n## Two\nend";
  // Most of these would give away a CR left at a line's end: it would keep "$" from matching after
  // "foo", or be taken in by "\s*" or "\W".
  const std::vector<SearchQuery> queries = {regex("$"),      regex("foo$"), regex("^$"), regex("^"),
                                            regex("o\\s*$"), regex("^#+"),  {"foo"},     regex("a\\W")};
  std::vector<std::string> expected;
  // The results for LF are the reference for the other two kinds of break; only those of "foo$"
  // are spelled out.
  for (const SearchQuery& q : queries) expected.push_back(hits(q, lf));
  EXPECT_EQ(expected[1], R"({"line":2,"content":"foo","start":0,"end":3},)"
                         R"({"line":4,"content":"bar foo","start":4,"end":7})");
  const auto headings = std::get<std::vector<Heading>>(outline(lf));
  ASSERT_EQ(headings.size(), 2U);
  EXPECT_EQ(headings[1].line, 5);

  for (const char* brk : {"\r\n", "\r"}) {
    const std::string other = ledrix::test::replace_all(lf, "\n", brk);
    for (std::size_t i = 0; i < queries.size(); ++i) {
      // The second character is LF for CR LF and the terminating zero for a lone CR, which picks
      // the name.
      EXPECT_EQ(hits(queries[i], other), expected[i]) << queries[i].text << " with " << (brk[1] ? "CR LF" : "CR");
    }
    EXPECT_EQ(std::get<std::vector<Heading>>(outline(other)), headings);
    EXPECT_EQ(std::get<std::vector<Heading>>(outline("---\rx: 1\r---\r" + other)).at(1).line, 8);
  }
  std::string mixed = "a\r\nb\rc\nd\r";
  normalize_line_breaks(mixed);
  EXPECT_EQ(mixed, "a\nb\nc\nd\n");
}

TEST(Search, WholeWordsAreUnicodeWords) {
  struct Case {
    const char* query;
    const char* text;
    bool hit;
  };
  // The bytes after "cafe" are a combining accent and those after "x" an Arabic-Indic digit; both
  // continue the word, as do "_" and other letters. Brackets, spaces and the dash end it.
  for (const Case& c : {Case{"caf", "café", false}, Case{"café", "un café.", true}, Case{"cafe", "cafe\xcc\x81", false},
                        Case{"na", "naïve", false}, Case{"x", "x1", false}, Case{"x", "x_", false},
                        Case{"x", "x\xd9\xa3", false}, Case{"x", "Σx", false}, Case{"x", "(x)", true},
                        Case{"x", "x—y", true}, Case{"日本", "日本語", false}, Case{"日本", "「日本」", true},
                        Case{"foo", "foo", true}, Case{"foo", "a foo b", true}}) {
    SearchQuery q;
    q.text = c.query;
    q.whole_word = true;
    EXPECT_EQ(!hits(q, c.text).empty(), c.hit) << c.query << " in " << c.text;
  }
  // The span is the word's, not its neighbours'.
  SearchQuery q;
  q.text = "beta";
  q.whole_word = true;
  EXPECT_EQ(hits(q, "alpha beta gamma"), R"({"line":1,"content":"alpha beta gamma","start":6,"end":10})");
  // The alternative "b" matches first but is no whole word in "beta", so the match has to go on to
  // the second one.
  EXPECT_EQ(hits(regex("b|beta", true), "beta"), R"({"line":1,"content":"beta","start":0,"end":4})");
  // A pattern that is not valid on its own is refused, not made valid by the
  // wrapping around it.
  EXPECT_EQ(hits(regex("a)|(b", true), "a").rfind("error: invalid pattern", 0), 0U);
  // Searching backwards from position 0 can match only at the start, so 0 means that the result
  // begins with this message.
  EXPECT_EQ(hits(regex("a)|(b"), "a").rfind("error: invalid pattern", 0), 0U);
}

TEST(Search, WindowsOfALargeNoteKeepLinesAndAnchors) {
  // Lines around the edges of the windows that one search call covers.
  std::string text;
  std::size_t lines = 0;
  while (text.size() < (std::size_t{3} << 20)) {
    text += (lines % 1000 == 999) ? "end foo\n" : std::string(97, 'x') + "\n";
    ++lines;
  }
  const std::string found = hits(regex("foo$"), text);
  const json::array parsed = json::parse("[" + found + "]").as_array();
  ASSERT_EQ(parsed.size(), lines / 1000);
  // A line number lost or counted twice at a window's edge would shift the hits after it.
  for (std::size_t i = 0; i < parsed.size(); ++i) EXPECT_EQ(parsed[i].at("line"), (i + 1) * 1000);
}

TEST(Outline, LinearOnPathologicalNotes) {
  // Each of these took the reference parser seconds to minutes at this size.
  const std::size_t size = std::size_t{512} << 10;
  for (const char* piece : {"![[]()", "[](", "[", "**_", "[a](", "# [", "> ", "*a", "&#"}) {
    std::string note = "# Start\n";
    while (note.size() < size) note += piece;
    note += "\n## End\n";
    const auto headings = outline(note);
    ASSERT_FALSE(is_error(headings)) << piece;
    const auto& h = std::get<std::vector<Heading>>(headings);
    ASSERT_GE(h.size(), 1U) << piece;
    // Only the first heading is fixed, since some pieces make headings themselves, such as "# [".
    // No time is measured: a parser that turned quadratic would show as a test that hardly ends.
    EXPECT_EQ(h.front(), (Heading{1, "Start", 1})) << piece;
  }
}

TEST(Outline, HeadingTextAndLinesAsCommonMarkReads) {
  const std::string note =
      "#\n"
      "# &amp; &hellip; &#x41;&#66; &nosuch; &#0;\n"
      "> - ##\n"
      "## a `b\n"
      "c` <b>d</b> ![alt *e*](x.png) [link](u) \\# f  \n"
      "Two\n"
      "lines\n"
      "---\n"
      "#\ttab\n"
      "## \n"
      "\n"
      "## \n";
  // Known entities are decoded, unknown ones stay as written, and &#0; becomes U+FFFD. Tags and
  // markup vanish while the image's alt text stays, and line breaks within a heading become
  // spaces.
  const std::vector<Heading> expected = {
      {1, "", 1},
      {1, "& \xE2\x80\xA6 AB &nosuch; \xEF\xBF\xBD", 2},
      {2, "", 3},
      {2, "a `b", 4},
      {2, "c` d alt e link # f Two lines", 5},
      {1, "tab", 9},
      {2, "", 10},
      {2, "", 12},
  };
  EXPECT_EQ(std::get<std::vector<Heading>>(outline(note)), expected);
  std::stop_source stop;
  stop.request_stop();
  std::string many;
  for (int i = 0; i < 10000; ++i) many += "# h\n";
  EXPECT_EQ(status_of(outline(many, stop.get_token())), 503U);
}

TEST(Temporaries, OnlyTheServersOwnLeftoversAreRemoved) {
  TempDir tmp;
  const fs::path root = tmp.path() / "v";
  const char* own = ".ledrix-0123456789abcdef.tmp";
  write_file(root / own, "left over");
  write_file(root / "sub" / own, "left over");
  // Each name misses the pattern in one way: upper-case digits, 15 digits instead of 16, no
  // leading dot, a further extension, or a character too many.
  const std::vector<std::string> kept = {".ledrix-0123456789ABCDEF.tmp", ".ledrix-0123456789abcde.tmp",
                                         "ledrix-0123456789abcdef.tmp", ".ledrix-0123456789abcdef.tmp.md",
                                         ".ledrix-0123456789abcdefx.tmp"};
  for (const std::string& name : kept) write_file(root / name, "keep");
  write_file(root / ".git" / own, "not ours to judge");
  fs::create_directories(root / "dir" / own);
  fs::create_symlink("note.md", root / "dir/x" );
  fs::create_symlink("../note.md", root / "sub/.ledrix-fedcba9876543210.tmp");
  const Vault v = vault_at(root);
  // The two are the files in the root and in "sub". The one in .git, the folder and the link stay
  // although their names fit.
  EXPECT_EQ(remove_stale_temporaries(v), 2U);
  EXPECT_FALSE(fs::exists(root / own));
  EXPECT_FALSE(fs::exists(root / "sub" / own));
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(root / name)) << name;
  EXPECT_TRUE(fs::exists(root / ".git" / own));
  EXPECT_TRUE(fs::is_directory(root / "dir" / own));
  // The link's target does not exist, and fs::exists() follows links, so it would report false
  // even with the link in place.
  EXPECT_TRUE(fs::is_symlink(root / "sub/.ledrix-fedcba9876543210.tmp"));
  EXPECT_EQ(remove_stale_temporaries(v), 0U);
}

TEST(Selection, LinesEndAsInSearch) {
  EditorState editor;
  editor.set_active({"v", "a.md"});
  ASSERT_TRUE(editor.select("needle", "one\r\ntwo\rthree needle"));
  EXPECT_EQ(json::parse(editor.selection_json()).at("from"), json::parse(R"({"line":3,"column":7})"));
}

}  // namespace
