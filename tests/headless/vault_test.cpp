// Tests of the vault: note paths and their confinement, vault ids, the
// listing of notes, and reading notes through links, deep folders and size
// limits.

#include "headless/vault.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json/parse.hpp>
#include <chrono>
#include <memory>
#include <thread>

#include "files.hpp"
#include "headless/api.hpp"
#include "headless/note_cache.hpp"
#include "headless/note_read.hpp"
#include "helpers.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace ledrix::headless;
using ledrix::test::Notes;
using ledrix::test::read_file;
using ledrix::test::ScopedLimit;
using ledrix::test::status_of;
using ledrix::test::vault_at;
using ledrix::test::VaultFiles;
using ledrix::test::write_file;

// Dots are refused only where they begin a name. "a..b/c..md" passes because its double dots sit
// inside names, while "..hidden.md" and "a/...md" below fail though neither climbs out of a
// folder.
TEST(NotePath, AcceptsRelativePathsAndRefusesEscapes) {
  for (const char* ok : {"a.md", "Folder/Note.md", "deep/er/x y.md", "x.MD", "a.md/b.md", "a..b/c..md"}) {
    EXPECT_EQ(note_path_problem(ok), std::nullopt) << ok;
  }
  // The list holds std::string rather than const char* for the sake of the path with a NUL: built
  // with its length of 6, it keeps the bytes after the NUL, where a C string would end at "a".
  for (const std::string& bad :
       std::vector<std::string>{"", "/etc/passwd", "../x.md", "a/../../x.md", "a/./b.md", ".", "a//b.md", "a/",
                                std::string("a\0b.md", 6), "..hidden.md", "a/...md"}) {
    EXPECT_NE(note_path_problem(bad), std::nullopt) << bad;
  }
}

TEST(NotePath, RefusesWhatIsNoNote) {
  // The limit counts the ending too: MAX_NOTE_NAME_BYTES - 3 letters and ".md" fill it exactly,
  // and one more byte is refused.
  const std::string long_name(MAX_NOTE_NAME_BYTES - 3, 'n');
  EXPECT_EQ(note_path_problem(long_name + ".md"), std::nullopt);
  EXPECT_NE(note_path_problem(long_name + "x.md"), std::nullopt);
  std::string deep;
  while (deep.size() + 100 < MAX_NOTE_PATH_BYTES) deep += "d/";
  // The folders stop within 100 bytes of the path limit, so the last name has at most 100 bytes
  // and brings the path to exactly MAX_NOTE_PATH_BYTES. Putting "n" in front only renames the
  // first folder to "nd", so the total length alone causes the refusal.
  const std::string longest = deep + std::string(MAX_NOTE_PATH_BYTES - deep.size() - 3, 'n') + ".md";
  EXPECT_EQ(note_path_problem(longest), std::nullopt);
  EXPECT_NE(note_path_problem("n" + longest), std::nullopt);
  // The last two are not valid UTF-8: 0xff never occurs in it, and 0xc3 must be followed by a
  // continuation byte, not a dot.
  for (const char* bad : {".x.md", "a/.b/c.md", "x.md.txt", "md", ".md", "x.mdx", "\xff.md", "a/\xc3.md"}) {
    EXPECT_NE(note_path_problem(bad), std::nullopt) << bad;
  }
}

TEST(VaultId, SlugAndStableHash) {
  EXPECT_EQ(slug("My Notes (2024)"), "my-notes-2024");
  // Each run of bytes other than ASCII letters and digits becomes one dash, and dashes at the ends
  // go: "Ü" and "ï" leave "n-code". When nothing remains, as in the next case, the slug is
  // "vault".
  EXPECT_EQ(slug("--Ünïcode--"), "n-code");
  EXPECT_EQ(slug("日本"), "vault");
  EXPECT_EQ(slug(std::string(60, 'a')).size(), 40U);
  const std::string a = vault_id("/home/u/My Notes");
  EXPECT_EQ(a, vault_id("/home/u/My Notes"));
  // Both folders are called "My Notes" and share a slug, so the eight characters after it must
  // come from the whole path.
  EXPECT_NE(a, vault_id("/home/v/My Notes"));
  EXPECT_EQ(a.rfind("my-notes-", 0), 0U);
  EXPECT_EQ(a.size(), std::string("my-notes-").size() + 8);
  // Fixed results pin the hash itself. Comparing two ids made in one run, as above, would still
  // pass if the function changed.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
}

TEST_F(VaultFiles, ListsSortedNotesSkippingHiddenLinksOutAndLinkedFolders) {
  const Vault v = vault_at(root);
  // Order is by bytes of the whole path: "a/z.md" comes before "alias.md" because '/' is less than
  // 'l'. An ending in capitals counts as a note and is listed as written.
  EXPECT_EQ(list_notes(v), (std::vector<std::string>{"a/c.MD", "a/z.md", "alias.md", "b.md"}));
  // The folder is read afresh each time: a note added and one removed since
  // show in the next listing.
  write_file(root / "a/new.md", "new");
  fs::remove(root / "b.md");
  EXPECT_EQ(list_notes(v), (std::vector<std::string>{"a/c.MD", "a/new.md", "a/z.md", "alias.md"}));
}

// A vault of many folders, whose levels are read side by side: the listing
// is the same as one thread's, in the bytewise order of the whole paths, on a
// first walk, on a walk that finds the folders kept, and after a change.
TEST(VaultListing, ManyFoldersReadSideBySideListInPathOrder) {
  ledrix::test::TempDir dir;
  const fs::path root = dir.path();
  std::vector<std::string> expected;
  const auto note = [&](const std::string& path) {
    write_file(root / path, "x");
    expected.push_back(path);
  };
  for (int i = 0; i < 70; ++i) {
    // For i = 1 and 15 the folders are "f1.1" and "f1.15". Sorting names level by level would put
    // folder "f1.1" ahead of "f1.1-x.md", but by whole paths "f1.1-x.md" comes first, then
    // "f1.1/n.md", then "f1.15/n.md".
    std::string folder(1, 'f');
    folder += std::to_string(i % 7);
    folder += i % 2 == 0 ? '-' : '.';
    folder += std::to_string(i);
    note(folder + "/n.md");
    note(folder + "/sub/deeper/m.md");
    note(folder + "-x.md");  // sorts before the folder's notes ('-' < '/')
    // Empty and hidden folders are made without note(), so they are not in the expected list and
    // must add nothing to the listing.
    if (i % 10 == 0) fs::create_directories(root / folder / "empty");
    if (i % 5 == 0) write_file(root / folder / ".hidden/h.md", "x");
  }
  std::sort(expected.begin(), expected.end());
  Vault v = vault_at(root);
  EXPECT_EQ(list_notes(v), expected);
  v.cache =
      std::make_shared<NoteCache>(std::uint64_t{64} << 20, std::chrono::nanoseconds(0), std::chrono::nanoseconds(0));
  EXPECT_EQ(list_notes(v), expected);  // read, and kept
  EXPECT_EQ(list_notes(v), expected);  // from what was kept
  // The loop made "f5.33", since 33 % 7 is 5, so "f3.33" is a new folder in the root. With the
  // removal below, the kept listings of both the root and "f0-0" are out of date.
  note("f3.33/sub/new.md");
  fs::remove(root / "f0-0/n.md");
  expected.erase(std::find(expected.begin(), expected.end(), "f0-0/n.md"));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(list_notes(v), expected);
}

TEST_F(VaultFiles, ReadsStayInsideTheVault) {
  const Vault v = vault_at(root);
  EXPECT_EQ(std::get<std::string>(read_note(v, "alias.md")), "z");
  // A linked folder can be read through even though the listing above shows nothing under "loop/".
  EXPECT_EQ(std::get<std::string>(read_note(v, "loop/z.md")), "z");
  struct Case {
    const char* path;
    unsigned status;
  };
  // 400 covers paths that break the rules and links that lead out; 404 covers well-formed paths
  // with nothing there. "b.md/x.md" is well formed, but "b.md" is a note and not a folder.
  for (const Case& c : {Case{"leak.md", 400}, Case{"out/secret.md", 400}, Case{"../secret.md", 400},
                        Case{"missing.md", 404}, Case{"a", 400}, Case{"b.md/x.md", 404}}) {
    auto r = read_note(v, c.path);
    ASSERT_TRUE(r.failed()) << c.path;
    EXPECT_EQ(status_of(r), c.status) << c.path;
  }
  write_file(root / "bin.md", std::string("\xff\xfe", 2));
  EXPECT_EQ(status_of(read_note(v, "bin.md")), 415U);
}

TEST_F(Notes, ReadsAndWritesReachNotesOnly) {
  write_file(root / ".git/config", "[core]\n");
  write_file(root / ".obsidian/app.md", "hidden");
  write_file(root / "notes.txt", "text");
  write_file(root / "real.md", "# Real\n");
  // A relative link target is resolved from the link's own folder, here the root. "config.md" and
  // "git" look harmless by name, so only following them shows that they lead into the hidden
  // folder.
  fs::create_symlink(".git/config", root / "config.md");
  fs::create_directory_symlink(".git", root / "git");
  fs::create_symlink("real.md", root / "alias.md");
  Api& a = start();
  EXPECT_EQ(list_notes(a.vaults()[0]), (std::vector<std::string>{"alias.md", "real.md"}));

  for (const char* path :
       {".git/config", ".git/x.md", ".obsidian/app.md", "notes.txt", "config.md", "git/HEAD.md", "real.md/", "real"}) {
    for (const char* endpoint : {"read", "outline"}) {
      const unsigned status = get(endpoint, path).status;
      EXPECT_TRUE(status == 400 || status == 404) << endpoint << " " << path << ": " << status;
    }
    // Writes may also answer 409. The exact refusal differs by path and operation, so what matters
    // is that none succeeds; the checks after the loop confirm it on disk.
    for (const char* op : {"create", "update", "append"}) {
      const ApiReply r = write(op, path, "planted");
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
  // The append goes through the link and changes the target, adding the text as given with no
  // newline of its own.
  EXPECT_EQ(write("append", "alias.md", "more").status, 200U);
  EXPECT_EQ(read_file(root / "real.md"), "# Real\nmore");
}

TEST_F(Notes, NamesTooLongAreBadRequests) {
  start();
  // 300 bytes is more than the 255 that Linux file systems commonly allow in one name. The client
  // must see a bad request, not a server error from a failed open.
  const std::string name(300, 'n');
  for (const std::string& path : {name + ".md", "folder/" + name + ".md", name + "/x.md"}) {
    EXPECT_EQ(get("read", path).status, 400U) << path.size();
    for (const char* op : {"create", "update", "append"}) EXPECT_EQ(write(op, path, "x").status, 400U) << op;
  }
  std::string deep;
  // Every name is short here, but 2048 times "a/" is 4096 bytes before "x.md" is added. The
  // refusal must come before any parent folder is made, hence the check for "a".
  for (int i = 0; i < 2048; ++i) deep += "a/";
  EXPECT_EQ(write("create", deep + "x.md", "x").status, 400U);
  EXPECT_FALSE(fs::exists(root / "a"));
}

TEST_F(Notes, OversizedNotesAreRefusedAndSkippedBySearch) {
  // A sparse note far larger than memory: nothing of it may be read.
  write_file(root / "huge.md", "");
  ASSERT_EQ(::truncate((root / "huge.md").c_str(), off_t{100} << 30), 0);
  write_file(root / "small.md", "needle\n");
  // 15 letters and a newline make 16 bytes, exactly the limit set below: it can be read, but
  // appending one byte would make 17.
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
  EXPECT_FALSE(fs::exists(root / "new"));
  // 10 and 6 bytes make 16, so the limit itself is allowed. This also leaves "needle" in a note
  // that the search below can read.
  EXPECT_EQ(write("update", "small.md", std::string(10, 'x') + "needle").status, 200U);

  const ApiReply found = search("needle");
  ASSERT_EQ(found.status, 200U) << found.body;
  const json::array results = json::parse(found.body).as_array();
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0].at("relativePath"), "small.md");
}

TEST_F(Notes, DeepFoldersAreWalkedWithOneDescriptor) {
  std::string deep;
  for (int i = 0; i < 600; ++i) deep += "d/";
  write_file(root / (deep + "deep.md"), "needle deep down\n");
  write_file(root / "top.md", "needle\n");
  Api& a = start();
  // Set after the start and far below the 600 levels: a walk that kept each parent folder open
  // would run out of descriptors.
  const ScopedLimit few_descriptors(RLIMIT_NOFILE, 128);
  EXPECT_EQ(list_notes(a.vaults()[0]), (std::vector<std::string>{deep + "deep.md", "top.md"}));
  std::vector<std::thread> readers;
  std::atomic<int> found{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      const ApiReply r = search("needle");
      // Counting a reader only when it has both notes catches a walk that gave up halfway but
      // still answered 200.
      if (r.status == 200 && json::parse(r.body).as_array().size() == 2) ++found;
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(found.load(), 4);
  EXPECT_EQ(get("read", deep + "deep.md").status, 200U);
}

}  // namespace
