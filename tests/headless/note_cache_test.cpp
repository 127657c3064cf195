// Tests of the note texts the server keeps in memory: every change another
// program makes on disk shows on the very next request, a budget smaller
// than the vault changes no answer, and requests may use the cache at once.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "files.hpp"
#include "headless/api.hpp"
#include "headless/note_read.hpp"
#include "headless/options.hpp"
#include "headless/text_arena.hpp"
#include "helpers.hpp"
#include "ledrix_lib/fd.hpp"
#include "ledrix_lib/platform.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace ledrix::headless;
using ledrix::test::ScopedEnv;
using ledrix::test::TempDir;
using ledrix::test::vault_at;
using ledrix::test::write_file;

// Rewrites the start of `path` in place with `text` (as long as the file),
// then gives it back the modification time it had: only its change time
// tells that it changed.
void rewrite_in_place(const fs::path& path, const std::string& text) {
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_EQ(static_cast<std::size_t>(before.st_size), text.size());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
}

// A note opened for writing through a shared mapping of all its bytes.
class SharedMapping {
 public:
  explicit SharedMapping(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) throw std::runtime_error("cannot open " + path.native());
    size_ = static_cast<std::size_t>(st.st_size);
    void* at = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (at == MAP_FAILED) throw std::runtime_error("cannot map " + path.native());
    bytes_ = static_cast<char*>(at);
  }
  ~SharedMapping() {
    ::munmap(bytes_, size_);
    ::close(fd_);
  }
  SharedMapping(const SharedMapping&) = delete;
  SharedMapping& operator=(const SharedMapping&) = delete;

  // Stores `text` (as long as the note) over the note's bytes.
  void store(const std::string& text) {
    ASSERT_EQ(text.size(), size_);
    std::memcpy(bytes_, text.data(), size_);
  }

 private:
  int fd_;
  std::size_t size_ = 0;
  char* bytes_ = nullptr;
};

// The first of `folders` on a file system of type `magic`, if any.
std::optional<fs::path> folder_on(unsigned long magic, const std::vector<fs::path>& folders) {
  for (const fs::path& folder : folders) {
    struct statfs st {};
    if (::statfs(folder.c_str(), &st) == 0 && static_cast<unsigned long>(st.f_type) == magic &&
        ::access(folder.c_str(), W_OK) == 0) {
      return folder;
    }
  }
  return std::nullopt;
}

// An API over the folder `root`, its vault with `cache` (or none).
struct Server {
  Server(const fs::path& root, std::shared_ptr<NoteCache> cache) {
    std::vector<Vault> vaults;
    vaults.push_back(vault_at(root));
    vaults[0].cache = std::move(cache);
    ApiConfig config;
    config.token = "t";
    config.cache_bytes = 0;
    config.search_threads = 2;
    id = vaults[0].id;
    api = std::make_unique<Api>(std::move(vaults), editor, config);
  }

  ApiReply search(const std::string& query) { return api->handle("GET", "/v1/search?" + query, ""); }
  ApiReply read(const std::string& path) { return api->handle("GET", "/v1/read?vault=" + id + "&path=" + path, ""); }

  // The notes a search for `word` finds.
  std::set<std::string> found(const std::string& word) {
    const ApiReply reply = search("q=" + word);
    EXPECT_EQ(reply.status, 200U) << reply.body;
    std::set<std::string> paths;
    const json::value matches = json::parse(reply.body);
    for (const auto& match : matches.as_array()) {
      paths.insert(std::string(match.at("relativePath").as_string()));
    }
    return paths;
  }
  // The content a read of `path` answers with, or its status.
  std::string content(const std::string& path) {
    const ApiReply reply = read(path);
    if (reply.status != 200) return std::to_string(reply.status);
    return std::string(json::parse(reply.body).at("content").as_string());
  }

  EditorState editor;
  std::string id;
  std::unique_ptr<Api> api;
};

using Paths = std::set<std::string>;

std::string note_name(int i) {
  std::string name = "n";
  name += std::to_string(i);
  name += ".md";
  return name;
}

TEST(NoteCache, ChangesBehindTheServersBackShowOnTheNextRequest) {
  constexpr auto SETTLE = std::chrono::milliseconds(300);
  TempDir tmp;
  const fs::path root = tmp.path() / "v";
  fs::create_directories(root / "sub");
  write_file(root / "a.md", "alpha one\n");
  write_file(root / "b.md", "beta\n");
  write_file(root / "sub/c.md", "gamma\n");
  auto cache = std::make_shared<NoteCache>(1 << 20, SETTLE, SETTLE);
  Server server(root, cache);
  std::this_thread::sleep_for(SETTLE * 1.2);

  EXPECT_EQ(server.found("alpha"), Paths{"a.md"});
  EXPECT_EQ(cache->size(), 3U);  // the search kept every note
  EXPECT_EQ(server.content("a.md"), "alpha one\n");

  // Same size, same modification time: a kept note, then one just read.
  rewrite_in_place(root / "a.md", "alpha two\n");
  EXPECT_EQ(server.found("two"), Paths{"a.md"});
  EXPECT_EQ(server.content("a.md"), "alpha two\n");
  rewrite_in_place(root / "a.md", "alpha six\n");
  EXPECT_EQ(server.content("a.md"), "alpha six\n");
  EXPECT_EQ(server.found("six"), Paths{"a.md"});
  std::this_thread::sleep_for(SETTLE * 1.2);
  EXPECT_EQ(server.content("a.md"), "alpha six\n");  // kept again now
  rewrite_in_place(root / "a.md", "alpha ten\n");
  EXPECT_EQ(server.found("ten"), Paths{"a.md"});
  EXPECT_EQ(server.content("a.md"), "alpha ten\n");

  // Created, renamed, replaced by a rename, deleted.
  write_file(root / "d.md", "alpha new\n");
  EXPECT_EQ(server.found("alpha"), (Paths{"a.md", "d.md"}));
  fs::rename(root / "b.md", root / "e.md");
  EXPECT_EQ(server.found("beta"), Paths{"e.md"});
  EXPECT_EQ(server.content("b.md"), "404");
  EXPECT_EQ(server.content("e.md"), "beta\n");
  write_file(root / "a.tmp", "alpha xyz\n");
  fs::rename(root / "a.tmp", root / "a.md");
  EXPECT_EQ(server.content("a.md"), "alpha xyz\n");
  EXPECT_EQ(server.found("ten"), Paths{});
  fs::remove(root / "sub/c.md");
  EXPECT_EQ(server.found("gamma"), Paths{});
  EXPECT_EQ(server.content("sub/c.md"), "404");
}

// Only the first store to a page through a shared mapping moves the note's
// times; later stores to the still dirty page leave its status as it was.
TEST(NoteCache, StoresThroughASharedMappingShowOnTheNextRequest) {
  constexpr auto SETTLE = std::chrono::milliseconds(50);
  struct Case {
    const char* file_system;
    unsigned long magic;
    std::vector<fs::path> folders;
    // ext4 writes a dirty page back within the quiet time; tmpfs never
    // does, so its notes stay out whatever the quiet time.
    std::chrono::nanoseconds quiet;
  };
  const Case cases[] = {
      {"ext4", EXT4_SUPER_MAGIC, {fs::temp_directory_path(), "/var/tmp", "/work"}, NoteCache::QUIET_TIME},
      {"tmpfs", TMPFS_MAGIC, {"/dev/shm"}, SETTLE},
  };
  std::string missing;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_system);
    const auto folder = folder_on(c.magic, c.folders);
    if (!folder) {
      missing += std::string(missing.empty() ? "" : ", ") + c.file_system;
      continue;
    }
    const ScopedEnv tmpdir("TMPDIR", folder->c_str());
    const TempDir tmp;
    const fs::path root = tmp.path() / "v";
    write_file(root / "a.md", "alpha one\n");
    auto cache = std::make_shared<NoteCache>(1 << 20, SETTLE, c.quiet);
    Server server(root, cache);
    SharedMapping note(root / "a.md");

    note.store("alpha two\n");
    std::this_thread::sleep_for(SETTLE * 2);
    EXPECT_EQ(server.content("a.md"), "alpha two\n");
    EXPECT_EQ(server.found("two"), Paths{"a.md"});
    note.store("alpha six\n");
    EXPECT_EQ(server.content("a.md"), "alpha six\n");
    EXPECT_EQ(server.found("six"), Paths{"a.md"});
    note.store("alpha ten\n");
    EXPECT_EQ(server.found("ten"), Paths{"a.md"});
    EXPECT_EQ(server.content("a.md"), "alpha ten\n");
    EXPECT_EQ(cache->size(), 0U);
  }
  if (!missing.empty()) GTEST_SKIP() << "no writable folder on " << missing;
}

TEST(NoteCache, AVaultLargerThanTheBudgetAnswersAsFromDisk) {
  TempDir tmp;
  const fs::path root = tmp.path() / "v";
  fs::create_directories(root / "deep/er");
  std::uint64_t total = 0;
  for (int i = 0; i < 60; ++i) {
    std::string text;
    for (int line = 0; line <= i % 7; ++line) {
      text += "line ";
      text += std::to_string(line);
      text += " of note ";
      text += std::to_string(i);
      text += i % 3 ? " lantern" : " Lantern";
      text += i % 5 == 0 ? "\r\n" : i % 11 == 0 ? "\r" : "\n";
    }
    total += text.size();
    write_file(root / (i % 2 ? "deep/er" : "") / (note_name(i)), text);
  }
  write_file(root / "latin1.md", "caf\xe9 lantern\n");
  // Found by "kelvin" and "sun" only through the Kelvin sign and the long s.
  write_file(root / "a-kelvin.md",
             "5 \xE2\x84\xAA"
             "elvin\nthe \xC5\xBF"
             "un\n");
  fs::create_symlink("n0.md", root / "alias.md");

  Server disk(root, nullptr);
  const std::uint64_t budget = total / 3 + 60 * 200;
  auto cache = std::make_shared<NoteCache>(budget, std::chrono::nanoseconds(0), std::chrono::nanoseconds(0));
  Server cached(root, cache);
  const char* const queries[] = {"q=lantern",
                                 "q=Lantern&caseSensitive=true",
                                 "q=%5Eline%20%5B0-3%5D&regex=true",
                                 "q=of%20note%201&wholeWord=true",
                                 "q=caf",
                                 "q=kelvin",
                                 "q=sun",
                                 "q=nothing"};
  for (int round = 0; round < 3; ++round) {
    for (const char* q : queries) {
      const ApiReply want = disk.search(q);
      const ApiReply got = cached.search(q);
      EXPECT_EQ(got.status, want.status) << q;
      EXPECT_EQ(got.body, want.body) << q << " (round " << round << ")";
    }
    for (const char* path : {"n0.md", "deep/er/n11.md", "n10.md", "alias.md", "latin1.md"}) {
      const ApiReply want = disk.read(path);
      const ApiReply got = cached.read(path);
      EXPECT_EQ(got.status, want.status) << path;
      EXPECT_EQ(got.body, want.body) << path;
    }
  }
  EXPECT_EQ(cached.found("kelvin"), Paths{"a-kelvin.md"});
  EXPECT_EQ(cached.found("sun"), Paths{"a-kelvin.md"});
  EXPECT_LE(cache->used_bytes(), budget);
  EXPECT_GT(cache->size(), 5U);
  EXPECT_LT(cache->size(), 60U);
}

// Vaults whose texts fill the cache's blocks in every way: many small notes
// side by side, notes that take mappings of their own, one line of some MiB,
// CR LF line breaks and text beyond ASCII.
struct VaultCase {
  const char* name;
  std::function<void(const fs::path&)> make;
  std::vector<const char*> queries;
  std::vector<const char*> reads;
};

std::vector<VaultCase> fill_cases() {
  return {
      {"many small notes",
       [](const fs::path& root) {
         for (int i = 0; i < 400; ++i) {
           std::string text = "note " + std::to_string(i) + (i % 7 ? " plain\n" : " lantern\n");
           text.append(static_cast<std::size_t>(i % 13) * 37, 'x');
           write_file(root / (i % 3 ? "sub" : "") / note_name(i), text + "\n");
         }
         write_file(root / "empty.md", "");
       },
       {"q=lantern", "q=x%7B40%7D&regex=true", "q=note%2039&wholeWord=true"},
       {"n0.md", "sub/n1.md", "sub/n398.md", "empty.md"}},
      {"a few large notes",
       [](const fs::path& root) {
         for (int i = 0; i < 4; ++i) {
           std::string text;
           for (int line = 0; text.size() < (std::size_t{100} << 10) * static_cast<std::size_t>(i * 9 + 1); ++line) {
             text += "line " + std::to_string(line) + (line % 997 ? " of words\n" : " lantern\n");
           }
           write_file(root / note_name(i), text);
         }
         write_file(root / "small.md", "a lantern\n");
       },
       {"q=lantern", "q=%5Eline%209%5Cb&regex=true"},
       {"n0.md", "n1.md", "n3.md", "small.md"}},
      {"one long line",
       [](const fs::path& root) {
         std::string line;
         for (int i = 0; line.size() < (std::size_t{3} << 20); ++i) line += i % 50000 ? "word " : "lantern ";
         write_file(root / "long.md", line);
         write_file(root / "short.md", "lantern\n");
       },
       {"q=lantern", "q=nothing"},
       {"long.md", "short.md"}},
      {"line breaks and text beyond ASCII",
       [](const fs::path& root) {
         write_file(root / "crlf.md", "first lantern\r\nsecond\r\n\r\nthird Lantern\r\n");
         write_file(root / "cr.md", "one\rtwo lantern\r");
         write_file(root / "greek.md",
                    "\xCE\xBB\xCF\x8D\xCF\x87\xCE\xBD\xCE\xBF\xCF\x82 lantern\n\xE2\x84\xAA"
                    "elvin\n");
         write_file(root / "latin1.md", "caf\xe9 lantern\n");
       },
       {"q=lantern", "q=kelvin", "q=%CE%BB%CF%8D&regex=true", "q=second%24&regex=true"},
       {"crlf.md", "cr.md", "greek.md", "latin1.md"}},
  };
}

TEST(NoteCache, FillingItChangesNoAnswer) {
  for (const VaultCase& c : fill_cases()) {
    TempDir tmp;
    const fs::path root = tmp.path() / "v";
    fs::create_directories(root / "sub");
    c.make(root);
    std::uint64_t total = 0;
    std::size_t notes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_regular_file()) total += entry.file_size(), ++notes;
    }
    Server disk(root, nullptr);
    // Room for every note, then for about a third of the texts: notes come
    // and go as the cache sweeps.
    const std::uint64_t all = std::uint64_t{256} << 20;
    for (const std::uint64_t budget : {all, total / 3 + 200 * notes}) {
      auto cache = std::make_shared<NoteCache>(budget, std::chrono::nanoseconds(0), std::chrono::nanoseconds(0));
      Server cached(root, cache);
      for (int round = 0; round < 3; ++round) {
        for (const char* q : c.queries) {
          const ApiReply want = disk.search(q);
          const ApiReply got = cached.search(q);
          EXPECT_EQ(got.status, want.status) << c.name << ": " << q;
          EXPECT_EQ(got.body, want.body) << c.name << ": " << q << " (round " << round << ", budget " << budget << ")";
        }
        for (const char* path : c.reads) {
          const ApiReply want = disk.read(path);
          const ApiReply got = cached.read(path);
          EXPECT_EQ(got.status, want.status) << c.name << ": " << path;
          EXPECT_EQ(got.body, want.body) << c.name << ": " << path << " (round " << round << ")";
        }
        EXPECT_LE(cache->used_bytes(), budget) << c.name;
      }
      if (budget == all) {
        EXPECT_EQ(cache->size(), notes) << c.name;
      }
    }
  }
}

TEST(NoteRead, BoundedReadsFailAsTheSystemSays) {
  TempDir tmp;
  write_file(tmp.path() / "a.md", std::string(5000, 'a'));
  struct Case {
    const char* path;
    std::uint64_t max_bytes;
    bool stopped;
    int error;  // 0: the whole file is read
  };
  for (const Case& c : {Case{"a.md", 5000, false, 0}, Case{"a.md", 4999, false, EFBIG},
                        Case{"a.md", 5000, true, ECANCELED}, Case{".", 5000, false, EINVAL}}) {
    const ledrix::Fd fd(::open((tmp.path() / c.path).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    std::stop_source stop;
    if (c.stopped) stop.request_stop();
    std::string out = "left over";
    const auto read = read_bounded(fd.get(), c.max_bytes, out, stop.get_token());
    if (c.error == 0) {
      ASSERT_FALSE(read.failed()) << read.error().message;
      EXPECT_EQ(out, std::string(5000, 'a'));
    } else {
      ASSERT_TRUE(read.failed()) << c.path << " " << c.max_bytes;
      EXPECT_TRUE(ledrix::platform::is_os_error(read.error(), c.error)) << read.error().message;
    }
  }
}

TEST(TextArena, RoomsAreApartAndOutliveTheArena) {
  auto budget = std::make_shared<Budget>(std::uint64_t{64} << 20);
  auto arena = std::make_unique<TextArena>(budget);
  // Small rooms that share blocks, from several threads, and rooms larger
  // than an eighth of a block.
  std::vector<std::vector<ArenaText>> texts(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < texts.size(); ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < 300; ++i) {
        const std::size_t size = i % 50 == 0 ? arena->block_bytes() / 8 + i : (i * 131 + t) % 9000;
        ArenaText text = arena->take(size);
        if (!text) return;
        std::memset(text.room().data(), static_cast<int>('a' + t), size);
        texts[t].push_back(std::move(text));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::uint64_t live = 0;
  for (std::size_t t = 0; t < texts.size(); ++t) {
    ASSERT_EQ(texts[t].size(), 300U);
    for (const ArenaText& text : texts[t]) {
      live += text.view().size();
      EXPECT_EQ(text.view(), std::string(text.view().size(), static_cast<char>('a' + t)));
    }
  }
  EXPECT_GE(budget->used(), live);
  // Rooms given back make room again; the others keep their bytes, also
  // once the arena is gone.
  for (auto& mine : texts) {
    for (std::size_t i = 0; i < mine.size(); i += 2) mine[i] = ArenaText();
  }
  arena.reset();
  for (std::size_t t = 0; t < texts.size(); ++t) {
    for (std::size_t i = 1; i < texts[t].size(); i += 2) {
      EXPECT_EQ(texts[t][i].view(), std::string(texts[t][i].view().size(), static_cast<char>('a' + t)));
    }
  }
  texts.clear();
  EXPECT_EQ(budget->used(), 0U);

  // A room the budget cannot take is refused, and takes nothing.
  TextArena small(budget);
  const ArenaText fits = small.take(std::size_t{40} << 20);
  EXPECT_TRUE(fits);
  EXPECT_FALSE(small.take(std::size_t{30} << 20));
  EXPECT_EQ(budget->used(), std::uint64_t{40} << 20);
}

TEST(NoteCache, FolderListingsAreKeptAndSeeEveryChange) {
  TempDir tmp;
  const fs::path root = tmp.path() / "v";
  fs::create_directories(root / "sub/deep");
  fs::create_directories(root / "other");
  write_file(root / "a.md", "a\n");
  write_file(root / "sub/b.md", "b\n");
  write_file(root / "sub/deep/c.md", "c\n");
  write_file(root / "other/d.md", "d\n");
  write_file(root / "x.md", "x\n");
  fs::create_symlink("sub/b.md", root / "link.md");
  Vault plain = vault_at(root);
  Vault cached = vault_at(root);
  auto cache = std::make_shared<NoteCache>(1 << 20, std::chrono::nanoseconds(0));
  cached.cache = cache;
  // File times advance in clock ticks: each change comes a few ticks after
  // the walk before it, as the settle time ensures outside tests.
  const auto next_tick = [] { std::this_thread::sleep_for(std::chrono::milliseconds(25)); };
  next_tick();

  ASSERT_EQ(list_notes(cached), list_notes(plain));
  const auto first = cache->folders(cached.id);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->size(), 4U);  // "", "other/", "sub/", "sub/deep/"
  EXPECT_EQ(list_notes(cached), list_notes(plain));
  // Unchanged folders are not read again.
  EXPECT_EQ(cache->folders(cached.id)->at("sub/deep/"), first->at("sub/deep/"));

  const std::vector<std::function<void()>> changes = {
      [&] { write_file(root / "sub/deep/e.md", "e\n"); },
      [&] { fs::remove(root / "other/d.md"); },
      [&] { fs::create_directories(root / "new/er"); },
      [&] { write_file(root / "new/er/f.md", "f\n"); },
      [&] { fs::rename(root / "sub", root / "moved"); },  // the link now leads nowhere
      [&] { fs::create_directories(root / "moved2"), fs::rename(root / "moved2", root / "sub"); },
      [&] { write_file(root / "sub/b.md", "b\n"); },  // and to a note again
      [&] { fs::remove(root / "x.md"), fs::create_directories(root / "x.md"), write_file(root / "x.md/y.md", "y\n"); },
      [&] { fs::remove_all(root / "moved"); },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    changes[i]();
    EXPECT_EQ(list_notes(cached), list_notes(plain)) << "after change " << i;
    next_tick();
  }
  // Folders gone from the vault are gone from the cache.
  EXPECT_EQ(cache->folders(cached.id)->count("moved/"), 0U);
  EXPECT_EQ(cache->folders(cached.id)->count("x.md/"), 1U);

  // Listings that do not fit the budget are not kept, and change nothing.
  auto small = std::make_shared<NoteCache>(64, std::chrono::nanoseconds(0));
  cached.cache = small;
  EXPECT_EQ(list_notes(cached), list_notes(plain));
  EXPECT_EQ(small->folders(cached.id), nullptr);
  EXPECT_EQ(small->used_bytes(), 0U);
  // Folders changed within the settle time are read again on every walk.
  auto settling = std::make_shared<NoteCache>(1 << 20);
  cached.cache = settling;
  write_file(root / "new/g.md", "g\n");
  EXPECT_EQ(list_notes(cached), list_notes(plain));
  EXPECT_EQ(settling->folders(cached.id)->count("new/"), 0U);
}

TEST(NoteCache, ConcurrentSearchesReadsAndRewrites) {
  TempDir tmp;
  const fs::path root = tmp.path() / "v";
  fs::create_directories(root);
  for (int i = 0; i < 40; ++i) write_file(root / (note_name(i)), "word first\n");
  // A budget for about half of the notes, so that notes come and go.
  auto cache = std::make_shared<NoteCache>(20 * 200, std::chrono::nanoseconds(0), std::chrono::nanoseconds(0));
  Server server(root, cache);
  const std::set<std::string> versions = {"word first\n", "word second, longer\n", "word third\nword again\n"};

  std::thread writer([&] {
    for (int round = 0; round < 60; ++round) {
      auto it = versions.begin();
      std::advance(it, round % 3);
      const fs::path tmp_path = root / ".tmp";
      write_file(tmp_path, *it);
      fs::rename(tmp_path, root / (note_name(round % 40)));
    }
  });
  auto reader = [&] {
    for (int round = 0; round < 30; ++round) {
      const ApiReply found = server.search("q=word");
      ASSERT_EQ(found.status, 200U);
      ASSERT_EQ(json::parse(found.body).as_array().size(), 40U);
      const std::string text = server.content(note_name(round % 40));
      ASSERT_TRUE(versions.count(text)) << text;
    }
  };
  std::thread a(reader), b(reader);
  writer.join();
  a.join();
  b.join();
  EXPECT_LE(cache->used_bytes(), 20U * 200);
}

TEST(NoteCache, BudgetOption) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> bytes;  // nothing: refused
  };
  for (const Case& c : {Case{"0", 0}, Case{"1048576", 1048576}, Case{"-1", std::nullopt}, Case{"1e9", std::nullopt},
                        Case{"", std::nullopt}}) {
    auto parsed = parse_options({"--vault", "v", "--cache-bytes", c.value});
    if (c.bytes) {
      ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << c.value;
      EXPECT_EQ(std::get<Options>(parsed).cache_bytes, *c.bytes);
    } else {
      ASSERT_TRUE(std::holds_alternative<ledrix::Error>(parsed)) << c.value;
      EXPECT_EQ(std::get<ledrix::Error>(parsed).message, std::string("invalid value for --cache-bytes: ") + c.value);
    }
  }
}

}  // namespace
