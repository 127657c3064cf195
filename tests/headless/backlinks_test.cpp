// Tests of the backlinks kept between requests: after changes behind the
// server's back they are what a server without a cache finds by reading
// every note; the listing taken from the cache's folders is the walk's; and
// the editor's tabs follow a move and lose a deleted note.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "files.hpp"
#include "headless/kept_listing.hpp"
#include "headless/note_cache.hpp"
#include "helpers.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace ledrix::headless;
using ledrix::test::read_file;
using ledrix::test::vault_at;
using ledrix::test::write_file;

// Two APIs over one vault: one whose cache keeps every text and folder at
// once (so that its backlinks come from what it kept), and one without a
// cache, which reads, parses and resolves every note at every request.
class KeptBacklinks : public ledrix::test::Notes {
 protected:
  void SetUp() override {
    Notes::SetUp();
    write_file(root / "Home.md", "# Home\n[[Plan]] and [[Topic]]\n");
    write_file(root / "Projects/Plan.md", "[home](../Home.md)\n[t](../Topic.md)\n");
    write_file(root / "Sub/Topic.md", "[[Home]]\n");
    write_file(root / "Daily/Mon.md", "nothing yet\n");
    write_file(root / "Other/Note.md", "[[Plan#Goals]]\n");
    ApiConfig config;
    config.token = "secret";
    std::vector<Vault> vaults;
    vaults.push_back(vault_at(root));
    vaults[0].cache = std::make_shared<NoteCache>(1 << 20, std::chrono::nanoseconds(0), std::chrono::nanoseconds(0));
    id = vaults[0].id;
    kept_ = std::make_unique<Api>(std::move(vaults), editor, config);
  }

  // The backlinks of every note, as `api` answers.
  static std::vector<std::string> all_backlinks(Api& api, const std::string& vault) {
    std::vector<std::string> out;
    const json::value notes = json::parse(api.handle("GET", "/v1/notes?vault=" + vault, "").body);
    for (const auto& note : notes.as_array()) {
      std::string path(note.as_string());
      for (std::size_t at = path.find(' '); at != std::string::npos; at = path.find(' ', at))
        path.replace(at, 1, "%20");
      const ApiReply r = api.handle("GET", "/v1/backlinks?vault=" + vault + "&path=" + path, "");
      out.push_back(std::string(note.as_string()) + " " + std::to_string(r.status) + " " + r.body);
    }
    return out;
  }

  // What a server that keeps nothing answers now.
  std::vector<std::string> fresh_scan() {
    ApiConfig config;
    config.token = "secret";
    config.cache_bytes = 0;
    std::vector<Vault> vaults;
    vaults.push_back(vault_at(root));
    EditorState none;
    Api fresh(std::move(vaults), none, config);
    return all_backlinks(fresh, id);
  }

  std::unique_ptr<Api> kept_;
};

TEST_F(KeptBacklinks, EqualAFreshScanAfterChangesBehindTheServersBack) {
  struct Change {
    const char* what;
    std::function<void()> apply;
  };
  const std::vector<Change> changes = {
      {"a link added", [&] { write_file(root / "Daily/Mon.md", "now [[Topic]] and [m](../Home.md)\n"); }},
      {"a link removed", [&] { write_file(root / "Home.md", "# Home\n[[Plan]] only\n"); }},
      {"a note renamed so that links resolve elsewhere",
       [&] { fs::rename(root / "Other/Note.md", root / "Topic.md"); }},  // [[Topic]] by path, ../Topic.md
      {"a second note of the same name: the wikilinks by name are ambiguous",
       [&] { write_file(root / "Daily/Plan.md", "[[Home]]\n"); }},
      {"the second one gone again", [&] { fs::remove(root / "Daily/Plan.md"); }},
      {"a note deleted", [&] { fs::remove(root / "Sub/Topic.md"); }},
      {"a new folder with a note", [&] { write_file(root / "New/Deep/Home.md", "[[Plan]] [[Topic]]\n"); }},
      {"a folder removed", [&] { fs::remove_all(root / "New"); }},
  };
  ASSERT_EQ(all_backlinks(*kept_, id), fresh_scan());
  for (const Change& change : changes) {
    // Past the clock tick of the reads before, so that the change moves the
    // times of the files and folders it touches.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    change.apply();
    EXPECT_EQ(all_backlinks(*kept_, id), fresh_scan()) << change.what;
  }
  // The renamed note took the wikilink by name and the Markdown link.
  const json::value topic = json::parse(kept_->handle("GET", "/v1/backlinks?" + query("Topic.md"), "").body);
  EXPECT_EQ(topic.as_array().size(), 2U) << topic;
}

// A vault large enough that each walk is cut into parts run on several
// threads: the replies keep the path order and see every change.
TEST_F(KeptBacklinks, EqualAFreshScanWhenTheWalkIsSplitOverThreads) {
  constexpr int NOTES = 900;
  const auto name = [](int i) { return "F" + std::to_string(i % 3) + "/n" + std::to_string(i) + ".md"; };
  for (int i = 0; i < NOTES; ++i) {
    write_file(root / name(i), i % 7 == 0 ? "x\n[[Home]] #hub/" + std::to_string(i % 5) + "\n" : "[[Plan]] #other\n");
  }
  const auto make = [&](std::uint64_t cache_bytes) {
    ApiConfig config;
    config.token = "secret";
    config.search_threads = 4;
    config.cache_bytes = cache_bytes;
    std::vector<Vault> vaults;
    vaults.push_back(vault_at(root));
    if (cache_bytes > 0) {
      vaults[0].cache = std::make_shared<NoteCache>(std::uint64_t{64} << 20, std::chrono::nanoseconds(0),
                                                    std::chrono::nanoseconds(0));
    }
    return std::make_unique<Api>(std::move(vaults), editor, config);
  };
  const auto kept = make(1);
  const auto answers = [&](Api& api) {
    std::string out;
    for (const char* q : {"/v1/backlinks?vault=%&path=Home.md", "/v1/backlinks?vault=%&path=Projects/Plan.md",
                          "/v1/tags?vault=%", "/v1/tagged?vault=%&tag=hub"}) {
      std::string target = q;
      target.replace(target.find('%'), 1, id);
      const ApiReply r = api.handle("GET", target, "");
      out += std::to_string(r.status) + " " + r.body + "\n";
    }
    return out;
  };
  const auto fresh = [&] { return answers(*make(0)); };
  ASSERT_EQ(answers(*kept), fresh());
  // Every part is there, in path order: the filler notes that link to Home,
  // Plan's Markdown link and Topic's wikilink.
  const json::value home = json::parse(kept->handle("GET", "/v1/backlinks?" + query("Home.md"), "").body);
  std::vector<std::string> from;
  for (const auto& hit : home.as_array()) from.emplace_back(hit.at("relativePath").as_string());
  EXPECT_EQ(from.size(), 2U + (NOTES + 6) / 7);
  EXPECT_TRUE(std::is_sorted(from.begin(), from.end()));
  const std::vector<std::function<void()>> changes = {
      [&] { write_file(root / name(500), "now [[Home]]\n"); },
      [&] { write_file(root / name(7), "no links\n"); },
      [&] { fs::remove(root / name(14)); },
      [&] { fs::rename(root / name(21), root / "F0/moved.md"); },
  };
  for (std::size_t k = 0; k < changes.size(); ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    changes[k]();
    EXPECT_EQ(answers(*kept), fresh()) << "change " << k;
  }
}

TEST_F(KeptBacklinks, ListingFromTheKeptFoldersIsTheWalks) {
  write_file(root / "Empty/.hidden.md", "");
  write_file(root / "a-b.md", "");
  write_file(root / "a/x.md", "");
  const Vault plain = vault_at(root);
  Vault cached = vault_at(root);
  cached.cache = std::make_shared<NoteCache>(1 << 20, std::chrono::nanoseconds(0), std::chrono::nanoseconds(0));
  EXPECT_FALSE(kept_listing(cached));  // nothing kept before the first walk
  const std::vector<std::string> walked = list_notes(cached);
  EXPECT_EQ(walked, list_notes(plain));
  auto kept = kept_listing(cached);
  ASSERT_TRUE(kept);
  EXPECT_EQ(notes_of(*kept), walked);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  write_file(root / "Empty/new.md", "");
  EXPECT_FALSE(kept_listing(cached));  // a folder changed: the walk reads it again
  list_notes(cached);
  ASSERT_TRUE(kept_listing(cached));
  // A link to a note can lead elsewhere while its folder stays as it was.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  fs::create_symlink("Home.md", root / "Daily/Link.md");
  list_notes(cached);
  EXPECT_FALSE(kept_listing(cached));
}

TEST_F(KeptBacklinks, EditorTabsFollowAMoveAndLoseADeletedNote) {
  Api& api = start();
  editor.open_tab({id, "Home.md"});
  editor.set_active({id, "Projects/Plan.md"});
  editor.open_tab({id, "Sub/Topic.md"});
  editor.used({id, "Projects/Plan.md"});
  ASSERT_TRUE(editor.select("home", read_file(root / "Projects/Plan.md")));
  const ApiReply moved =
      api.handle("POST", "/v1/move",
                 json::serialize(json::object{{"vault", id}, {"from", "Projects/Plan.md"}, {"to", "Archive/Plan.md"}}));
  ASSERT_EQ(moved.status, 200U) << moved.body;
  const auto tab = [&](const char* path, bool active) {
    return json::object{{"vaultId", id}, {"relativePath", path}, {"active", active}, {"dirty", false}};
  };
  EXPECT_EQ(json::parse(editor.tabs_json()),
            (json::array{tab("Home.md", false), tab("Archive/Plan.md", true), tab("Sub/Topic.md", false)}));
  EXPECT_EQ(json::parse(editor.selection_json()).at("relativePath"), "Archive/Plan.md");
  EXPECT_EQ(json::parse(editor.recent_json()).at(0).at("relativePath"), "Archive/Plan.md");
  const ApiReply active = api.handle("GET", "/v1/active-note", "");
  EXPECT_EQ(json::parse(active.body).at("relativePath"), "Archive/Plan.md") << active.body;
  EXPECT_NE(json::parse(active.body).at("content"), nullptr) << active.body;
  // A delete closes the tab: the one that takes its place is active.
  const ApiReply trashed =
      api.handle("POST", "/v1/delete", json::serialize(json::object{{"vault", id}, {"path", "Archive/Plan.md"}}));
  ASSERT_EQ(trashed.status, 200U) << trashed.body;
  EXPECT_EQ(json::parse(editor.tabs_json()), (json::array{tab("Home.md", false), tab("Sub/Topic.md", true)}));
  EXPECT_EQ(editor.selection_json(), "null");
  EXPECT_EQ(editor.recent_json(), "[]");
}

}  // namespace
