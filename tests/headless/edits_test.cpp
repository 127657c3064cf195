// Tests of the bounded reads and precise edits through the API: sections and
// line ranges of the text the app shows, revisions and the writes that
// expect one, exact replacement, patches under a heading, and note listings
// taken page by page.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "files.hpp"
#include "headless/api.hpp"
#include "headless/note_cache.hpp"
#include "headless/note_edit.hpp"
#include "headless/outline.hpp"
#include "helpers.hpp"

namespace {

namespace json = boost::json;
using namespace ledrix::headless;
using ledrix::test::read_file;
using ledrix::test::write_file;

// Sends requests to an in-process Api with handle() and checks the status, the JSON reply and
// often the file left on disk. The fixtures write notes under root and start the API, and an
// EditorState stands in for unsaved text, so a note can differ between disk and buffer. Expected
// revisions are computed from the expected text, which ties each reply to exact content. Many
// tests count on this note's eight lines: Top on 1, A on 3, B on 5 and Next on 7.
constexpr const char* NOTE = "# Top\nintro\n## A\na1\n## B\nb1\n# Next\nn1\n";

class EditsTest : public ledrix::test::Notes {
 protected:
  // open.md gets two texts: "disk" in the file and "live" in the editor, and only the live one has
  // the heading Sub. An answer thus shows which of the two was read.
  void SetUp() override {
    Notes::SetUp();
    write_file(root / "n.md", NOTE);
    write_file(root / "open.md", "# Open\ndisk\n");
    start();
    editor.set_unsaved({id, "open.md"}, "# Open\nlive\n## Sub\ns\n");
  }

  // The body is taken by value, so adding the vault leaves the caller's table of cases unchanged.
  // It holds no shared state of its own, and the racing writers below call it from two threads.
  ApiReply post(const std::string& endpoint, json::object body) {
    body.emplace("vault", id);
    return api_->handle("POST", "/v1/" + endpoint, json::serialize(body));
  }
  // A wrong status is only recorded, as a fatal assertion can't be used in a function that returns
  // a value. The body is parsed either way, and one that isn't JSON throws.
  json::value get_json(const std::string& target) {
    const ApiReply r = api_->handle("GET", target, "");
    EXPECT_EQ(r.status, 200U) << target << " " << r.body;
    return json::parse(r.body);
  }
  std::string on_disk(const char* path) { return read_file(root / path); }
};

TEST_F(EditsTest, SectionsAndLinesOfTheNoteAsTheAppShowsIt) {
  const std::string n = "/v1/section?" + query("n.md");
  EXPECT_EQ(get_json(n + "&heading=Top::B"),
            json::parse(R"({"content":"## B\nb1\n","line":5,"endLine":6,"live":false,"dirty":false,"revision":")" +
                        revision(NOTE) + "\"}"));
  EXPECT_EQ(get_json(n + "&heading=Top").at("endLine"), 6);
  // The live buffer, not the file.
  const json::value live = get_json("/v1/section?" + query("open.md") + "&heading=Sub");
  EXPECT_EQ(live.at("content"), "## Sub\ns\n");
  EXPECT_EQ(live.at("dirty"), true);
  EXPECT_EQ(live.at("revision").as_string(), revision("# Open\nlive\n## Sub\ns\n"));
  // An end past the note is cut to the last line, so 2 to 99 becomes 2 to 4. The final newline
  // does not count as the start of a fifth line.
  EXPECT_EQ(get_json("/v1/lines?" + query("open.md") + "&from=2&to=99"),
            json::parse(R"({"content":"live\n## Sub\ns\n","from":2,"to":4,"totalLines":4,"live":true,"dirty":true,)"
                        R"("revision":")" +
                        revision("# Open\nlive\n## Sub\ns\n") + "\"}"));
  EXPECT_EQ(get_json("/v1/lines?" + query("n.md") + "&from=3&to=3").at("content"), "## A\n");
  EXPECT_EQ(get_json("/v1/read?" + query("n.md")).at("revision").as_string(), revision(NOTE));

  write_file(root / "twice.md", "# X\n1\n# X\n2\n");
  struct Case {
    std::string target;
    unsigned status;
  };
  // Malformed or missing keys give 400, a missing heading or note 404, and a heading that occurs
  // twice 409, since no single section can be chosen. The long number does not fit in 64 bits and
  // must be refused, not wrapped or cut.
  const std::vector<Case> cases = {
      {n + "&heading=Nope", 404},
      {n, 400},
      {n + "&heading=", 400},
      {"/v1/section?" + query("twice.md") + "&heading=X", 409},
      {"/v1/section?" + query("gone.md") + "&heading=X", 404},
      {"/v1/lines?" + query("n.md") + "&from=0&to=2", 400},
      {"/v1/lines?" + query("n.md") + "&from=x&to=2", 400},
      {"/v1/lines?" + query("n.md") + "&from=3&to=2", 400},
      {"/v1/lines?" + query("n.md") + "&from=1&to=-1", 400},
      {"/v1/lines?" + query("n.md") + "&from=99999999999999999999999&to=1", 400},
  };
  for (const Case& c : cases) {
    const ApiReply r = api_->handle("GET", c.target, "");
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
  }
  EXPECT_NE(api_->handle("GET", "/v1/section?" + query("twice.md") + "&heading=X", "").body.find("1"),
            std::string::npos);
}

// A note large enough for the memo of outlines: sections under "## Part"
// headings, `target` among them.
std::string large_note(const std::string& target) {
  // Each round adds 64 bytes, since 10000 + i keeps five digits, so 300 KiB takes 4800 rounds. The
  // target comes after part 2000, well inside. Two targets of equal length therefore give notes of
  // equal size.
  std::string note = "# Large\n\n";
  for (int i = 0; note.size() < (std::size_t{300} << 10); ++i) {
    note += "## Part " + std::to_string(10000 + i) + "\n\nSome *words* and [a link](x.md) in a paragraph.\n\n";
    if (i == 2000) note += "## " + target + "\ntarget line\n\n";
  }
  return note;
}

TEST_F(EditsTest, LargeNotesAnswerTheSameKeptOrNotAndAfterARewrite) {
  const auto headings_of = [](const std::string& text) { return outline_json(outline(text).value()); };
  // One API over a cache that keeps notes at once (where the file system
  // allows), the fixture's over none.
  std::vector<Vault> vaults;
  vaults.push_back(ledrix::test::vault_at(root));
  // The cache must be set before the vaults are moved into the Api below.
  vaults[0].cache = std::make_shared<NoteCache>(64 << 20, std::chrono::nanoseconds(0), std::chrono::nanoseconds(0));
  ApiConfig config;
  config.token = "secret";
  Api kept(std::move(vaults), editor, config);
  const std::string q = query("large.md");
  const std::vector<std::string> targets = {"/v1/section?" + q + "&heading=Target",
                                            "/v1/section?" + q + "&heading=Tarnet",
                                            "/v1/lines?" + q + "&from=6000&to=6003", "/v1/outline?" + q};
  // Each answer of both, asked twice (from the cache the second time).
  const auto answers = [&] {
    std::vector<std::string> out;
    for (const std::string& target : targets) {
      // Each target yields four answers in a row, two from each API, so answers 0 to 3 belong to
      // the first target, 4 to 7 to the second, and so on up to 15.
      for (Api* api : {&kept, &kept, api_.get(), api_.get()}) {
        const ApiReply r = api->handle("GET", target, "");
        out.push_back(std::to_string(r.status) + " " + r.body);
      }
    }
    return out;
  };
  const std::string before = large_note("Target");
  // The same size, another heading and so another outline.
  const std::string after = large_note("Tarnet");
  ASSERT_EQ(before.size(), after.size());
  int rewrite = 0;
  // The first text comes back in the third round, so an answer kept from the second would show, as
  // would one from the first if its heading were still missing.
  for (const std::string* text : {&before, &after, &before}) {
    // The write comes before the time is set, since writing the file would set a new time by
    // itself.
    write_file(root / "large.md", *text);
    // Each text of the same size with a time of its own, however quick the
    // rewrites, so that the cache tells them apart.
    std::filesystem::last_write_time(root / "large.md", std::filesystem::file_time_type::clock::now() -
                                                            std::chrono::hours(1) + std::chrono::seconds(++rewrite));
    const std::vector<std::string> got = answers();
    // i / 4 * 4 rounds down to the first answer of the same target: 6 becomes 4. All four must
    // match it, so cached and uncached replies are equal to the byte.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], got[i / 4 * 4]) << targets[i / 4];
    const bool first = text == &before;
    EXPECT_EQ(got[0].substr(0, 4), first ? "200 " : "404 ");
    EXPECT_EQ(got[4].substr(0, 4), first ? "404 " : "200 ");
    // Answer 12 is the first one for the outline. It is compared with an outline made directly
    // from the text, so the APIs can't merely agree on the same old one.
    EXPECT_EQ(got[12], "200 " + headings_of(*text));
    // Takes the section answer that succeeded, 0 or 4, and drops the four characters of "200 "
    // before parsing.
    EXPECT_EQ(json::parse(got[first ? 0 : 4].substr(4)).at("revision").as_string(), revision(*text));
  }
}

TEST_F(EditsTest, AStaleRevisionChangesNothing) {
  const std::string old_revision = revision(NOTE);
  // The added line makes old_revision stale, while the text "a1" and the heading A are still
  // there. The edits below would otherwise find their place, so the 412 comes from the revision
  // alone.
  write_file(root / "n.md", std::string(NOTE) + "later\n");
  const std::vector<std::pair<std::string, json::object>> edits = {
      {"write", {{"op", "update"}, {"path", "n.md"}, {"content", "x"}, {"ifRevision", old_revision}}},
      {"write", {{"op", "append"}, {"path", "n.md"}, {"content", "x"}, {"ifRevision", old_revision}}},
      {"replace", {{"path", "n.md"}, {"old", "a1"}, {"new", "x"}, {"ifRevision", old_revision}}},
      {"patch", {{"path", "n.md"}, {"heading", "A"}, {"content", "x\n"}, {"ifRevision", old_revision}}},
  };
  for (const auto& [endpoint, body] : edits) {
    const ApiReply r = post(endpoint, body);
    EXPECT_EQ(r.status, 412U) << endpoint << " " << r.body;
    EXPECT_NE(r.body.find("changed since it was read"), std::string::npos) << r.body;
    EXPECT_EQ(on_disk("n.md"), std::string(NOTE) + "later\n");
  }
  // The current revision lets the write through, and the reply names the new one.
  const ApiReply r = post("write", {{"op", "update"},
                                    {"path", "n.md"},
                                    {"content", "new\n"},
                                    {"ifRevision", revision(std::string(NOTE) + "later\n")}});
  ASSERT_EQ(r.status, 200U) << r.body;
  EXPECT_EQ(json::parse(r.body), json::parse(R"({"ok":true,"revision":")" + revision("new\n") + "\"}"));
  // With force the revision is the live buffer's.
  const ApiReply forced = post("write", {{"op", "update"},
                                         {"path", "open.md"},
                                         {"content", "x\n"},
                                         {"force", true},
                                         {"ifRevision", revision("# Open\ndisk\n")}});
  EXPECT_EQ(forced.status, 412U);
  EXPECT_EQ(on_disk("open.md"), "# Open\ndisk\n");
}

TEST_F(EditsTest, ReplaceExactText) {
  write_file(root / "r.md", "one two\ntwo three\n");
  const ApiReply once = post("replace", {{"path", "r.md"}, {"old", "three"}, {"new", "3"}});
  ASSERT_EQ(once.status, 200U) << once.body;
  EXPECT_EQ(json::parse(once.body),
            json::parse(R"({"ok":true,"replaced":1,"revision":")" + revision("one two\ntwo 3\n") + "\"}"));
  // "two" stands once on each line. Without "all" a text must occur exactly once, so this is
  // refused and neither place is changed.
  const ApiReply several = post("replace", {{"path", "r.md"}, {"old", "two"}, {"new", "2"}});
  EXPECT_EQ(several.status, 409U);
  EXPECT_NE(several.body.find('2'), std::string::npos) << several.body;  // the count
  EXPECT_EQ(on_disk("r.md"), "one two\ntwo 3\n");
  const ApiReply all = post("replace", {{"path", "r.md"}, {"old", "two"}, {"new", "2"}, {"all", true}});
  EXPECT_EQ(json::parse(all.body).at("replaced"), 2);
  EXPECT_EQ(on_disk("r.md"), "one 2\n2 3\n");
  struct Case {
    json::object body;
    unsigned status;
  };
  // An empty "new" is a valid value, so that case fails with 404 for the absent text, while
  // leaving "new" out gives 400. An empty "old" is refused, and "all" must be a boolean, not a
  // string.
  const std::vector<Case> cases = {
      {{{"path", "r.md"}, {"old", "absent"}, {"new", ""}}, 404},
      {{{"path", "r.md"}, {"old", ""}, {"new", "x"}}, 400},
      {{{"path", "r.md"}, {"old", "one"}}, 400},
      {{{"path", "r.md"}, {"old", "one"}, {"new", "x"}, {"all", "yes"}}, 400},
      {{{"path", "gone.md"}, {"old", "one"}, {"new", "x"}}, 404},
      {{{"path", "open.md"}, {"old", "Open"}, {"new", "x"}}, 409},  // unsaved changes
  };
  for (const Case& c : cases) {
    const ApiReply r = post("replace", c.body);
    EXPECT_EQ(r.status, c.status) << json::serialize(c.body) << " " << r.body;
  }
  EXPECT_EQ(on_disk("r.md"), "one 2\n2 3\n");
  // The body is valid JSON but not an object, which is also a bad request.
  EXPECT_EQ(api_->handle("POST", "/v1/replace", "[1]").status, 400U);
  // With force the live buffer is what is edited.
  const ApiReply forced = post("replace", {{"path", "open.md"}, {"old", "live"}, {"new", "LIVE"}, {"force", true}});
  EXPECT_EQ(forced.status, 200U) << forced.body;
  // The Sub section was only in the buffer, so its presence on disk shows that the whole live text
  // was written, not the one word changed in the old file.
  EXPECT_EQ(on_disk("open.md"), "# Open\nLIVE\n## Sub\ns\n");
  EXPECT_EQ(get_json("/v1/read?" + query("open.md")).at("dirty"), false);
}

TEST_F(EditsTest, PatchUnderAHeading) {
  struct Case {
    const char* heading;
    const char* position;  // nullptr: absent
    const char* content;
    std::string expected;
  };
  // Without a position the content is appended at the section's end: for A that is before "## B".
  // "replace" keeps the heading line but drops all below it, so replacing Top removes A and B too.
  // The last case shows that no newline is added after the content.
  const std::vector<Case> cases = {
      {"Top::A", nullptr, "new\n", "# Top\nintro\n## A\na1\nnew\n## B\nb1\n# Next\nn1\n"},
      {"A", "prepend", "new\n", "# Top\nintro\n## A\nnew\na1\n## B\nb1\n# Next\nn1\n"},
      {"Top", "replace", "only\n", "# Top\nonly\n# Next\nn1\n"},
      {"Next", "append", "end", "# Top\nintro\n## A\na1\n## B\nb1\n# Next\nn1\nend"},
  };
  for (const Case& c : cases) {
    // Each case starts from the same note, as the previous one has changed it.
    write_file(root / "n.md", NOTE);
    json::object body{{"path", "n.md"}, {"heading", c.heading}, {"content", c.content}};
    if (c.position != nullptr) body.emplace("position", c.position);
    const ApiReply r = post("patch", body);
    ASSERT_EQ(r.status, 200U) << c.heading << " " << r.body;
    EXPECT_EQ(on_disk("n.md"), c.expected) << c.heading;
    EXPECT_EQ(json::parse(r.body).at("revision").as_string(), revision(c.expected));
  }
  write_file(root / "n.md", NOTE);
  // Neither an unknown heading nor an unknown position may touch the file, which is checked once
  // after both.
  EXPECT_EQ(post("patch", {{"path", "n.md"}, {"heading", "Nope"}, {"content", "x"}}).status, 404U);
  EXPECT_EQ(post("patch", {{"path", "n.md"}, {"heading", "A"}, {"content", "x"}, {"position", "middle"}}).status, 400U);
  EXPECT_EQ(on_disk("n.md"), NOTE);
  const ApiReply forced = post("patch", {{"path", "open.md"}, {"heading", "Sub"}, {"content", "t\n"}, {"force", true}});
  EXPECT_EQ(forced.status, 200U) << forced.body;
  EXPECT_EQ(on_disk("open.md"), "# Open\nlive\n## Sub\ns\nt\n");
}

TEST_F(EditsTest, EditsNeedTheWriteSwitch) {
  std::vector<Vault> vaults;
  vaults.push_back(ledrix::test::vault_at(root));
  // The false turns writing off. The empty bodies lack every required key, yet the answer is 403
  // and not 400, so the switch is decided before the body's keys are.
  Api read_only(std::move(vaults), editor, ApiConfig{"9.9", "secret", false, 1});
  EXPECT_EQ(read_only.handle("POST", "/v1/replace", "{}").status, 403U);
  EXPECT_EQ(read_only.handle("POST", "/v1/patch", "{}").status, 403U);
  // The method is checked even where writing is on: an edit asked for with GET gives 405.
  EXPECT_EQ(api_->handle("GET", "/v1/replace", "").status, 405U);
}

// "<i>", "done <i>" and "ai": the texts of the racing writers.
std::string tagged(const char* before, int i, const char* after) {
  std::string out = before;
  out += std::to_string(i);
  out += after;
  return out;
}

// Two writers on one note, one replacing a marker and one appending: every
// change of both is in the note at the end.
TEST_F(EditsTest, ReplaceRacingAnotherWriterLosesNothing) {
  constexpr int ROUNDS = 60;
  std::string start_text;
  // The closing bracket keeps markers distinct: "<1>" does not occur in "<10>" or "<11>". A
  // replacement without "all" needs that, as it must find its text exactly once.
  for (int i = 0; i < ROUNDS; ++i) start_text += tagged("<", i, ">\n");
  write_file(root / "race.md", start_text);
  std::thread replacer([&] {
    for (int i = 0; i < ROUNDS; ++i) {
      // Had this been written from a text read before an append landed, the appended line would
      // vanish. The checks after the joins look for that.
      const ApiReply r =
          post("replace", {{"path", "race.md"}, {"old", tagged("<", i, ">")}, {"new", tagged("done <", i, ">")}});
      EXPECT_EQ(r.status, 200U) << r.body;
    }
  });
  std::thread appender([&] {
    for (int i = 0; i < ROUNDS; ++i) {
      const ApiReply r = post("write", {{"op", "append"}, {"path", "race.md"}, {"content", tagged("a", i, "\n")}});
      EXPECT_EQ(r.status, 200U) << r.body;
    }
  });
  // Both threads must end before the file is read, and they use this function's locals by
  // reference.
  replacer.join();
  appender.join();
  const std::string text = on_disk("race.md");
  for (int i = 0; i < ROUNDS; ++i) {
    EXPECT_NE(text.find(tagged("done <", i, ">\n")), std::string::npos) << i;
    // The newlines on both sides make this match a whole line, so "a1" is not found inside "a10".
    // The starting text ends with a newline, so even the first append has a line of its own.
    EXPECT_NE(text.find(tagged("\na", i, "\n")), std::string::npos) << i;
  }
}

TEST_F(EditsTest, NotesByPrefixAndPage) {
  for (const char* p : {"a/1.md", "a/2.md", "a/3.md", "b.md"}) write_file(root / p, "x");
  // n.md and open.md are there too.
  EXPECT_EQ(get_json("/v1/notes?vault=" + id + "&prefix=a%2F"), json::parse(R"(["a/1.md","a/2.md","a/3.md"])"));
  // The four notes written here and the two from the fixture.
  EXPECT_EQ(get_json("/v1/notes?vault=" + id).as_array().size(), 6U);
  struct Case {
    std::string keys;
    std::string expected;
  };
  // A limit or an offset turns the plain array into an object with "next", the offset of the
  // following page, or null when nothing is left: 2 + 2 gives 4, but 4 + 2 reaches all six notes.
  // The offset counts after the prefix has filtered, so 1 under "a/" starts at a/2.md. An offset
  // past the end gives an empty page, not an error.
  const std::vector<Case> cases = {
      {"&limit=2", R"({"notes":["a/1.md","a/2.md"],"next":2})"},
      {"&limit=2&offset=2", R"({"notes":["a/3.md","b.md"],"next":4})"},
      {"&limit=2&offset=4", R"({"notes":["n.md","open.md"],"next":null})"},
      {"&offset=5", R"({"notes":["open.md"],"next":null})"},
      {"&offset=99", R"({"notes":[],"next":null})"},
      {"&prefix=a%2F&limit=2&offset=1", R"({"notes":["a/2.md","a/3.md"],"next":null})"},
      {"&prefix=zz", R"([])"},
  };
  for (const Case& c : cases) EXPECT_EQ(get_json("/v1/notes?vault=" + id + c.keys), json::parse(c.expected)) << c.keys;
  // The limit must lie between 1 and 10000, and a key given without a value is an error, not a
  // default.
  for (const char* keys : {"&limit=0", "&limit=10001", "&limit=x", "&offset=-1", "&offset="}) {
    EXPECT_EQ(api_->handle("GET", "/v1/notes?vault=" + id + keys, "").status, 400U) << keys;
  }
}

}  // namespace

// Pages of a search taken one after another with "next" give the whole
// answer, a note's hits split where a page ends; context lines stay within
// their note, also at its first and last line.
class SearchPagesTest : public ledrix::test::Notes {
 protected:
  // Six lines match "x": three in a.md, two in b.md and one in c/d.md. b.md has a CRLF ending and
  // no final newline, to cover both at a note's edge.
  void SetUp() override {
    Notes::SetUp();
    write_file(root / "a.md", "x1\nx2\nplain\nx3\n");
    write_file(root / "b.md", "x4\r\nx5");
    write_file(root / "c/d.md", "none\nx6\n");
    start();
  }
  json::value get(const std::string& target) {
    const ApiReply r = api_->handle("GET", target, "");
    EXPECT_EQ(r.status, 200U) << target << " " << r.body;
    return json::parse(r.body);
  }
};

TEST_F(SearchPagesTest, PagesConcatenatedAreTheWholeAnswer) {
  const json::array whole = get("/v1/search?q=x&vault=" + id).as_array();
  // Limits 1 and 2 split the hits of a.md over pages, 4 ends a page inside b.md, 6 fits the answer
  // exactly, and 10 is more than there is.
  for (int limit : {1, 2, 4, 6, 10}) {
    SCOPED_TRACE(limit);
    json::array hits_of_pages;
    std::vector<std::string> notes_of_pages;
    json::value next = 0;
    int pages = 0;
    // The bound ends the loop should "next" never become null. Null is tested first, so pages is
    // not raised after the last page and holds the exact count.
    while (!next.is_null() && ++pages < 20) {
      const json::value page = get("/v1/search?q=x&vault=" + id + "&limit=" + std::to_string(limit) +
                                   "&offset=" + std::to_string(next.to_number<int>()));
      std::size_t on_page = 0;
      for (const json::value& note : page.at("results").as_array()) {
        notes_of_pages.emplace_back(note.at("relativePath").as_string());
        for (const json::value& hit : note.at("hits").as_array()) hits_of_pages.push_back(hit), ++on_page;
      }
      EXPECT_LE(on_page, static_cast<std::size_t>(limit));
      next = page.at("next");
    }
    json::array hits_of_whole;
    for (const json::value& note : whole) {
      for (const json::value& hit : note.at("hits").as_array()) hits_of_whole.push_back(hit);
    }
    EXPECT_EQ(hits_of_pages, hits_of_whole);
    // Rounds the division up: limit 4 gives (6 + 3) / 4 = 2 pages. Limit 6 gives 1, so a last page
    // that is just full must end with null and not lead to an empty one.
    EXPECT_EQ(pages, static_cast<int>((hits_of_whole.size() + limit - 1) / limit));
  }
  EXPECT_EQ(api_->handle("GET", "/v1/search?q=x&limit=0", "").status, 400U);
  EXPECT_EQ(api_->handle("GET", "/v1/search?q=x&limit=10001", "").status, 400U);
  EXPECT_EQ(api_->handle("GET", "/v1/search?q=x&context=21", "").status, 400U);
}

TEST_F(SearchPagesTest, ContextLinesStayWithinTheNote) {
  const json::value a = get("/v1/search?q=x&vault=" + id + "&context=1");
  const json::array& notes = a.as_array();
  ASSERT_EQ(notes.size(), 3U);
  const json::array& first = notes[0].at("hits").as_array();
  EXPECT_EQ(first[0].at("before"), json::array{});
  // The line after is itself a hit and is still given as context.
  EXPECT_EQ(first[0].at("after"), (json::array{"x2"}));
  EXPECT_EQ(first[2].at("before"), (json::array{"plain"}));
  // x3 is on the last line, and the newline after it does not count as an empty line to show.
  EXPECT_EQ(first[2].at("after"), json::array{});
  const json::array& second = notes[1].at("hits").as_array();
  EXPECT_EQ(second[0].at("after"), (json::array{"x5"}));
  // The context line comes without its carriage return, though the file ends it with CRLF.
  EXPECT_EQ(second[1].at("before"), (json::array{"x4"}));
}
