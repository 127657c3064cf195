// Tests of a note's links, tags and front matter: what the parser finds and
// on which lines, how links resolve against the vault's notes, and how a
// note's text is rewritten when a note moves.

#include "headless/note_links.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

namespace {

using namespace ledrix::headless;
namespace json = boost::json;

// Helper functions that return a value can't use ASSERT_*, since it returns void. A failed parse
// is therefore recorded with EXPECT_FALSE and an empty NoteLinks is handed back. The caller goes
// on, so tests that index into the links check their count first.
NoteLinks parse(const std::string& text) {
  auto parsed = parse_note_links(text);
  EXPECT_FALSE(parsed.failed()) << parsed.error().message;
  return parsed.failed() ? NoteLinks{} : std::move(parsed.value());
}

// One line per link and tag: "<line>:[[target#sub|alias]]", "<line>:(target#sub)"
// ("<...>" for angle brackets), "!" before an embed; "<line>:#tag", with "fm" for
// a front-matter tag.
std::vector<std::string> describe(const NoteLinks& n) {
  std::vector<std::string> out;
  // Links come first and tags after them, whatever their lines, so an expected list may hold
  // "4:(n.md#frag)" before "1:#tag".
  for (const Link& l : n.links) {
    const bool wiki = l.style == LinkStyle::wikilink;
    std::string s = std::to_string(l.line) + ":" + (l.embed ? "!" : "");
    s += wiki ? "[[" : (l.angle ? "(<" : "(");
    // The subpath carries its own "#", so it is joined on directly, while the "|" has to be added
    // before an alias. Because the target is printed as decoded, `img/p%20q.png` shows up as
    // "img/p q.png".
    s += l.target + l.subpath + (l.alias.empty() ? "" : "|" + l.alias);
    s += wiki ? "]]" : (l.angle ? ">)" : ")");
    out.push_back(s);
  }
  for (const Tag& t : n.tags) out.push_back(std::to_string(t.line) + ":" + (t.front_matter ? "fm#" : "#") + t.name);
  return out;
}

struct ParseCase {
  const char* name;
  std::string text;
  std::vector<std::string> expected;
};

TEST(NoteLinks, FindsLinksAndTagsOnTheirLines) {
  const std::vector<ParseCase> cases = {
      {"wikilink forms",
       "[[a]] [[b|B]] [[c#H]]\n[[d#^blk]] ![[e.png]] [[ f #H|al|ias]] [[a [[g]] [[#self]] [[t\\|T]]",
       {"1:[[a]]", "1:[[b|B]]", "1:[[c#H]]", "2:[[d#^blk]]", "2:![[e.png]]", "2:[[f#H|al|ias]]", "2:[[g]]",
        "2:[[t|T]]"}},
      {"markdown links",
       "[x](notes/a.md) ![i](img/p%20q.png)\n[y](<my note.md#sec>) [u](https://x.y/a.md) [v](/abs.md)\n"
       "[w](#anchor) [m](mailto:a@b.c) <https://auto.link/x> [e]() [p](100%.md)",
       {"1:(notes/a.md)", "1:!(img/p q.png)", "2:(<my note.md#sec>)", "3:(100%.md)"}},
      {"reference links at their use",
       "Intro\n\n[x][r] and [r]\n\n[r]: ../ref.md\n[unused]: other.md\n",
       {"3:(../ref.md)", "3:(../ref.md)"}},
      {"code holds nothing",
       "`[[a]] #t` ``[[b]]``\n```\n[[c]] #u\n```\n~~~ #info\n[x](d.md)\n~~~\n\n    [[e]] #v\n\n[[f]] #w\n"
       "<div>\n[[g]] #h\n</div>\n",
       {"11:[[f]]", "11:#w"}},
      {"a wikilink cut by code is none", "[[a `b]]` c]]", {}},
      {"tags",
       "#tag #a/b #ünï #123 #1a x#no (#p) #-x #trail/\n# Heading #h\n##nothead\n[l](n.md#frag) &#35;x \\#esc "
       "*#em* #x`#y`",
       {"4:(n.md#frag)", "1:#tag", "1:#a/b", "1:#ünï", "1:#1a", "1:#p", "1:#-x", "1:#trail", "2:#h", "4:#em", "4:#x"}},
      {"lines end at LF, CR LF and lone CR", "a\r\nb\rc\n[[x]]\r\r\n#t", {"4:[[x]]", "6:#t"}},
      {"front matter tags as a list, in CR LF",
       "---\r\ntitle: T\r\ntags: [a, '#b']\r\n---\r\n#c [[d]]\r\n",
       {"5:[[d]]", "3:fm#a", "3:fm#b", "5:#c"}},
      {"front matter tags as a block list",
       "---\ntags:\n  - x/y\n  - 2024\nother: [z]\n---\n",
       {"3:fm#x/y", "4:fm#2024"}},
      {"front matter tag as one value", "---\ntags: '#solo'\n---\n", {"2:fm#solo"}},
      {"front matter not at the start", "\n---\ntags: [a]\n---\n#b", {"5:#b"}},
      {"an unclosed front matter is Markdown", "---\n#a [[b]]\n", {"2:[[b]]", "2:#a"}},
  };
  for (const ParseCase& c : cases) {
    EXPECT_EQ(describe(parse(c.text)), c.expected) << c.name;
  }
}

TEST(NoteLinks, LinkRangesCoverTheTargetAsWritten) {
  // The ranges leave out the padding spaces, the angle brackets and the subpath, and they keep
  // percent-encoding as typed. For the first link "a b" is bytes 3 up to but not including 6.
  const std::string text = "[[ a b |x]] [y](<c d.md#s>) [z](e%20f.md)";
  const NoteLinks n = parse(text);
  ASSERT_EQ(n.links.size(), 3U);
  std::vector<std::string> written;
  for (const Link& l : n.links) written.push_back(text.substr(l.begin, l.end - l.begin));
  EXPECT_EQ(written, (std::vector<std::string>{"a b", "c d.md", "e%20f.md"}));
  // A destination with a backslash escape is found but not rewritable.
  const NoteLinks escaped = parse("[x](a\\_b.md)");
  ASSERT_EQ(escaped.links.size(), 1U);
  EXPECT_EQ(escaped.links[0].target, "a_b.md");
  // The source bytes `a\_b.md` are not the target "a_b.md", so no range is given. A rewrite for a
  // move counts such a link as left instead of editing it.
  EXPECT_EQ(escaped.links[0].begin, NO_OFFSET);
}

TEST(NoteLinks, FrontMatterAsProperties) {
  // Values with no direct JSON form need a rule: .inf stays the string ".inf", an integer too big
  // for 64 bits becomes the double 1e20, an alias is expanded to a copy of its anchor's value, and
  // a key that is a list becomes its JSON text.
  const NoteLinks n = parse(
      "---\ntitle: Hello\nn: -3\nhex: 0x1F\nf: 1.5\nb: true\nnone: ~\nempty:\nlist: [a, 1]\nnested: {k: v}\n"
      "date: 2024-01-01\nq: '3'\ninf: .inf\nbig: 99999999999999999999\nanchor: &x [1, 2]\nalias: *x\n"
      "? [complex]\n: key\n---\nbody\n");
  ASSERT_FALSE(n.properties.failed()) << n.properties.error().message;
  // Boost.JSON compares objects without regard to key order but keeps integers and doubles apart,
  // so -3 and 31 have to arrive as integers. The quoted '3' has to stay a string.
  EXPECT_EQ(json::value(n.properties.value()), json::parse(R"({
    "title": "Hello", "n": -3, "hex": 31, "f": 1.5, "b": true, "none": null, "empty": null,
    "list": ["a", 1], "nested": {"k": "v"}, "date": "2024-01-01", "q": "3", "inf": ".inf",
    "big": 1e20, "anchor": [1, 2], "alias": [1, 2], "[\"complex\"]": "key"})"));

  // Missing, empty, misplaced and unclosed front matter all count as success with an empty object,
  // not as a failure. A closing "..." works like "---".
  for (const char* none : {"no front matter\n", "---\n---\nx", "---\r\n...\r\n", "x\n---\na: 1\n---\n", "---\n"}) {
    const NoteLinks empty = parse(none);
    ASSERT_FALSE(empty.properties.failed()) << none;
    EXPECT_TRUE(empty.properties.value().empty()) << none;
  }
}

TEST(NoteLinks, BadFrontMatterIsAnErrorAndTheBodyStillParses) {
  struct Case {
    std::string text;
    ledrix::ErrorCode code;
    int line;
  };
  const std::string deep = "a: " + std::string(10000, '[') + "\n";
  // A small text that grows when its aliases are expanded: a holds 8 values, b holds a 8 times for
  // 64, and so on up to z with 8^26. It has to be refused for its expanded size, since the text
  // itself is only about a kilobyte.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'z'; ++c) {
    laughs += std::string(1, c) + ": &" + c + " [";
    // Each list names the anchor of the letter before, so for 'b' this writes "*a, *a, ..." eight
    // times.
    for (int i = 0; i < 8; ++i) laughs += std::string(i ? ", *" : "*") + char(c - 1);
    laughs += "]\n";
  }
  const std::vector<Case> cases = {
      {"title: ok\nlist: [1, 2\n", ledrix::ErrorCode::bad_request, 4},
      {"a: 1\n  b: 2\n", ledrix::ErrorCode::bad_request, 3},
      {"- a\n- b\n", ledrix::ErrorCode::bad_request, 2},
      {"a: 1\n--- x\n", ledrix::ErrorCode::bad_request, 3},
      {"a: 1\n--- x\nb: 2\n", ledrix::ErrorCode::bad_request, 4},
      {deep, ledrix::ErrorCode::too_large, 1},
      {laughs, ledrix::ErrorCode::too_large, 1},
      {"a: '" + std::string(300 << 10, 'x') + "'\n", ledrix::ErrorCode::too_large, 1},
  };
  for (const Case& c : cases) {
    const NoteLinks n = parse("---\n" + c.text + "---\n[[after]] #tag\n");
    // The text is cut to 40 characters because some cases are thousands of bytes long and would
    // flood the failure output.
    ASSERT_TRUE(n.properties.failed()) << c.text.substr(0, 40);
    EXPECT_EQ(n.properties.error().code, c.code) << c.text.substr(0, 40);
    EXPECT_EQ(n.properties_error_line, c.line) << n.properties.error().message;
    EXPECT_TRUE(n.properties.error().message.starts_with("line " + std::to_string(c.line) + ": "))
        << n.properties.error().message;
    // The link and the tag after the closing "---" must survive, whatever went wrong in the
    // properties.
    EXPECT_EQ(n.links.size(), 1U);
    EXPECT_EQ(n.tags.size(), 1U);
  }
}

TEST(NoteLinks, LinearOnPathologicalNotes) {
  // At 256 KiB the piece "[[" repeats 131072 times, so work that grew with the square of the
  // openings would show as a very slow run; no time is asserted. The size also keeps "[[a]]" at
  // about 52000 links, under the limit of 100000 that the next test pins.
  const std::size_t size = std::size_t{256} << 10;
  for (const char* piece : {"[[", "[[a", "]]", "#a", "#", "[[a]]", "![[", "[](x.md", "`[[`"}) {
    std::string note;
    while (note.size() < size) note += piece;
    // A single line break does not end a Markdown paragraph, so the last link is still read in the
    // same run of text as the unclosed pieces before it.
    note += "\n[[end]]\n";
    const NoteLinks n = parse(note);
    ASSERT_FALSE(n.links.empty()) << piece;
    EXPECT_EQ(n.links.back().target, "end") << piece;
  }
}

TEST(NoteLinks, BoundsTheLinksAndTagsOfANote) {
  for (const char* piece : {"[[a]]", "[a](b.md)", "#a "}) {
    std::string note;
    // The limit is inclusive: 100000 links or tags pass, and the one piece added below makes the
    // whole parse fail instead of cutting the list short.
    for (int i = 0; i < 100000; ++i) note += piece;
    EXPECT_FALSE(parse_note_links(note).failed()) << piece;
    note += piece;
    const auto parsed = parse_note_links(note);
    ASSERT_TRUE(parsed.failed()) << piece;
    EXPECT_EQ(parsed.error().code, ledrix::ErrorCode::too_large) << piece;
  }
}

const NoteIndex& vault() {
  // Built on the first call and shared read-only by the tests below. "note" is the one file name
  // that occurs twice, which the ambiguity cases depend on; adding a path here can change what a
  // bare name resolves to.
  static const NoteIndex index({"a/note.md", "b/note.md", "b/other.md", "b/sub/deep.md", "c/déjà vu.md", "top.md"});
  return index;
}

// The path the first link of `text`, written in `from`, resolves to.
std::string resolve_first(std::string_view from, const std::string& text) {
  const NoteLinks n = parse(text);
  // Differs from the "" of an unresolved link, so a case that expects no resolution still fails if
  // the parser found no link at all.
  if (n.links.empty()) return "(no link)";
  const Resolution r = vault().resolve(n.links[0], from);
  return r.resolved() ? vault().paths()[r.note] : "";
}

TEST(NoteLinks, ResolvesByTheOneRule) {
  struct Case {
    const char* from;
    const char* text;
    const char* expected;
  };
  // A wikilink without a folder matches a file name anywhere if it is unique, and one with a
  // folder must be the full path from the vault's root. Markdown links start from the folder of
  // the note they are in: from b/sub, "./../../a/note.md" climbs twice to the root and reaches
  // a/note.md.
  const std::vector<Case> cases = {
      {"x.md", "[[note]]", ""},  // two notes have that name
      {"x.md", "[[a/note]]", "a/note.md"},
      {"x.md", "[[b/note.md#H]]", "b/note.md"},
      {"x.md", "[[other|O]]", "b/other.md"},
      {"x.md", "![[déjà vu]]", "c/déjà vu.md"},
      {"x.md", "[[top]]", "top.md"},
      {"x.md", "[[missing]]", ""},
      {"x.md", "[[sub/deep]]", ""},  // a path is exact
      {"b/sub/deep.md", "[o](../other.md)", "b/other.md"},
      {"b/sub/deep.md", "[o](./../../a/note.md#x)", "a/note.md"},
      {"top.md", "[o](../a/note.md)", ""},  // out of the vault
      {"top.md", "[o](c/d%C3%A9j%C3%A0%20vu.md)", "c/déjà vu.md"},
      {"top.md", "[o](<c/déjà vu.md>)", "c/déjà vu.md"},
      {"top.md", "[o](a/note)", ""},  // ".md" only optional for wikilinks
      {"b/other.md", "[o](note.md)", "b/note.md"},
      {"b/other.md", "[o](other.md)", "b/other.md"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_first(c.from, c.text), c.expected) << c.from << " " << c.text;
  // From a/b two steps up end at the root, which is allowed; from a the second step leaves the
  // vault, and the empty string says so.
  EXPECT_EQ(join_note_path("a/b/c.md", "../../x.md"), "x.md");
  EXPECT_EQ(join_note_path("a/c.md", "../../x.md"), "");
}

TEST(NoteLinks, RewritesForAMoveKeepingEachStyle) {
  // `from` is the path of the note holding the text, as it was before the move. Where it equals
  // old_path, the moved note's own links are being rewritten.
  struct Case {
    const char* name;
    const char* from;
    std::string text;
    const char* old_path;
    const char* new_path;
    std::string expected;
  };
  // Names are judged as the vault stands after the move, so links to notes that stayed put can
  // change too. Once b/other.md is z/déjà vu.md, [[déjà vu]] would match two notes and becomes
  // [[c/déjà vu]]. A note at the root wins a bare name by its exact path, so top.md moved to
  // other.md turns [[other]] into [[b/other]]. In a moved note, relative links are recomputed even
  // when their target is not in the index, as with img.png.
  const std::vector<Case> cases = {
      {"file name stays a file name", "x.md", "[[other]] [[other#H|O]] ![[other#^b]] `[[other]]`", "b/other.md",
       "c/renamed.md", "[[renamed]] [[renamed#H|O]] ![[renamed#^b]] `[[other]]`"},
      {"a move keeping the name changes nothing", "x.md", "[[other]]", "b/other.md", "c/other.md", "[[other]]"},
      {"a name no longer unique becomes a path", "x.md", "[[other]] [[other.md]]", "b/other.md", "x/note.md",
       "[[x/note]] [[x/note.md]]"},
      {"a path stays a path", "x.md", "[[b/other]] [[b/other.md|O]]", "b/other.md", "c/other.md",
       "[[c/other]] [[c/other.md|O]]"},
      {"another note made ambiguous", "x.md", "[[déjà vu]] [[other]]", "b/other.md", "z/déjà vu.md",
       "[[c/déjà vu]] [[z/déjà vu]]"},
      {"another note shadowed by a path", "x.md", "[[other]] [[top]]", "top.md", "other.md", "[[b/other]] [[other]]"},
      {"relative Markdown link", "a/note.md", "[o](../b/other.md#sec) ![i](../b/other.md)", "b/other.md",
       "b/sub/other.md", "[o](../b/sub/other.md#sec) ![i](../b/sub/other.md)"},
      {"percent-encoded as before", "top.md", "[d](c/d%C3%A9j%C3%A0%20vu.md) [e](c/déjà%20vu.md)", "c/déjà vu.md",
       "d/déjà vu 2.md", "[d](d/d%C3%A9j%C3%A0%20vu%202.md) [e](d/déjà%20vu%202.md)"},
      {"angle brackets as before", "top.md", "[d](<c/déjà vu.md>)", "c/déjà vu.md", "d/déjà (2).md",
       "[d](<d/déjà (2).md>)"},
      {"spaces and parentheses encoded when needed", "top.md", "[o](b/other.md)", "b/other.md", "b/my (note).md",
       "[o](b/my%20%28note%29.md)"},
      {"a reference definition once", "a/note.md", "[o][r] [p][r]\n\n[r]: ../b/other.md\n", "b/other.md", "c/other.md",
       "[o][r] [p][r]\n\n[r]: ../c/other.md\n"},
      {"./ kept", "b/note.md", "[o](./other.md)", "b/other.md", "b/x/other.md", "[o](./x/other.md)"},
      {"the moved note's own links", "b/sub/deep.md",
       "[o](../other.md) [n](../../a/note.md) [i](img.png) [me](deep.md) [[other]] [out](../../../x.md)",
       "b/sub/deep.md", "deep2.md",
       "[o](b/other.md) [n](a/note.md) [i](b/sub/img.png) [me](deep2.md) [[other]] [out](../../../x.md)"},
      {"unrelated links stay", "x.md", "[[top]] [t](top.md) [[missing]] [m](missing.md)", "b/other.md", "c/other.md",
       "[[top]] [t](top.md) [[missing]] [m](missing.md)"},
  };
  for (const Case& c : cases) {
    const NoteLinks n = parse(c.text);
    // The index passed in still lists the old path; the move is described by the last two
    // arguments alone.
    const MoveRewrite r = rewrite_for_move(c.text, n, vault(), c.from, c.old_path, c.new_path);
    EXPECT_EQ(r.text, c.expected) << c.name;
    // The count must be zero exactly when the text came back the same, so a caller can rely on it
    // to tell whether there is anything to write.
    EXPECT_EQ(r.changed == 0, c.text == c.expected) << c.name;
    EXPECT_EQ(r.left, 0U) << c.name;
  }
  // A destination written with an escape is left, and counted.
  const std::string escaped = "[o](b/other\\.md) [p](b/other.md)";
  // Both links point to the moved note, but only the second has a byte range to replace, hence one
  // link changed and one left.
  const MoveRewrite r = rewrite_for_move(escaped, parse(escaped), vault(), "top.md", "b/other.md", "c/other.md");
  EXPECT_EQ(r.text, "[o](b/other\\.md) [p](c/other.md)");
  EXPECT_EQ(r.left, 1U);
}

}  // namespace
