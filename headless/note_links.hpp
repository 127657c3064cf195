#pragma once

// What a note links to and how it is tagged: its wikilinks, Markdown links
// and embeds, its tags, and the properties of its front matter; the
// resolution of links against the vault's notes, and the rewriting of a
// note's links when another note (or the note itself) moves.
//
// Parsing is done once per note text and kept (NoteLinks refers to its text
// by byte offsets only); an index over the vault's note paths is built once
// per listing; resolution and rewriting take both.

#include <boost/json/object.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ledrix_lib/result.hpp"

namespace ledrix::headless {

inline constexpr std::size_t NO_OFFSET = static_cast<std::size_t>(-1);

enum class LinkStyle {
  wikilink,  // [[target#heading|alias]], ![[target]]
  markdown,  // [text](destination), ![alt](destination), and their reference forms
};

struct Link {
  LinkStyle style = LinkStyle::wikilink;
  bool embed = false;  // ![[...]] or a Markdown image
  // The note it names: for a wikilink the text before "#" or "|", trimmed;
  // for a Markdown link the destination before "#", percent-decoded.
  std::string target;
  std::string subpath;  // "#heading" or "#^block", or ""
  std::string alias;    // a wikilink's text after "|", or ""
  int line = 0;         // 1-based line of the note where the link is written
  // Where `target` is written in the note: the bytes a rewrite replaces (a
  // Markdown destination as written, still encoded, without its angle
  // brackets). NO_OFFSET when the destination was written with escapes or
  // character references, which a rewrite leaves alone.
  std::size_t begin = NO_OFFSET;
  std::size_t end = NO_OFFSET;
  bool angle = false;  // a Markdown destination written as <...>
  bool operator==(const Link&) const = default;
};

struct Tag {
  std::string name;  // without its "#"
  int line = 0;
  bool front_matter = false;  // from the front matter's "tags:"
  bool operator==(const Tag&) const = default;
};

// The parse of one note text.
struct NoteLinks {
  std::vector<Link> links;  // in the order they are written
  std::vector<Tag> tags;    // front-matter tags first, then the body's
  // The front matter as a JSON object, {} when the note has none. An error
  // when it is not valid YAML or not a mapping (bad_request, its message
  // "line N: reason"), or too large or too deeply nested (too_large).
  Result<boost::json::object> properties = boost::json::object();
  int properties_error_line = 0;  // the note's line the YAML error is on
};

// Parses `markdown`: links, tags and front matter, with 1-based line numbers
// as headless/lines.hpp defines lines. Code spans, fenced and indented code
// and raw HTML hold no links or tags. Linear in the text's size, except for
// the front matter, which is bounded. unavailable when `stop` is requested
// before the end; too_large for a text md4c cannot take or with more than
// 100000 links or tags. A std::string
// because md4c may read the byte past the end of its input.
Result<NoteLinks> parse_note_links(std::string_view markdown, const std::stop_token& stop = {});

// How a link resolved.
struct Resolution {
  static constexpr std::uint32_t NONE = UINT32_MAX;
  std::uint32_t note = NONE;  // index into NoteIndex::paths()
  bool by_name = false;       // a wikilink found by file name rather than by path
  bool resolved() const { return note != NONE; }
  bool operator==(const Resolution&) const = default;
};

// The vault's note paths (relative, "/"-separated, sorted bytewise), indexed
// by path and by file name, each with and without ".md".
class NoteIndex {
 public:
  explicit NoteIndex(std::vector<std::string> sorted_paths);
  NoteIndex(const NoteIndex&) = delete;
  NoteIndex& operator=(const NoteIndex&) = delete;

  const std::vector<std::string>& paths() const { return paths_; }

  // The note at `path` exactly, or at `path` plus ".md".
  std::uint32_t find_path(std::string_view path) const;
  // How many notes have the file name `name` (with or without ".md"); the
  // first and second of them, in the order of paths(), when there are.
  std::uint32_t count_name(std::string_view name, std::uint32_t* first = nullptr,
                           std::uint32_t* second = nullptr) const;

  // The one rule: a wikilink names an exact path (with or without ".md"),
  // else the one note with that file name anywhere in the vault; a Markdown
  // link names the exact path relative to `from`'s folder ("..", while it
  // stays in the vault). Otherwise, or for several, unresolved.
  Resolution resolve(const Link& link, std::string_view from) const;

 private:
  struct Entry {
    std::uint32_t note = Resolution::NONE;
    std::uint32_t second = Resolution::NONE;
    std::uint32_t count = 0;
  };
  // The standard library's hash of a text, eight bytes at a time (boost's
  // own takes them one by one, which made building the index of 100,000
  // paths twice as slow).
  struct TextHash {
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  void add_name(std::string_view name, std::uint32_t note);
  std::vector<std::string> paths_;
  boost::unordered_flat_map<std::string_view, std::uint32_t, TextHash> by_path_;
  boost::unordered_flat_map<std::string_view, Entry, TextHash> by_name_;
};

// The file name of `path` without ".md". A link can resolve to the note at
// `path` only when its target holds this text (a wikilink names the path or
// the file name, with or without ".md"; a Markdown destination ends in the
// file name, give or take "." and ".." parts), so a walk over many links
// compares it before it resolves one.
std::string_view note_stem(std::string_view path);

// True when `link` may resolve to a note whose stem (note_stem) is `stem`.
inline bool may_name(const Link& link, std::string_view stem) { return link.target.find(stem) != std::string::npos; }

// The vault path that the Markdown destination `target` (decoded) names
// from the note `from`: its folder joined with `target`, "." and ".."
// removed. Empty when it is absolute or leads out of the vault.
std::string join_note_path(std::string_view from, std::string_view target);

// The note text after `old_path` moves to `new_path`, for the note `from`
// (its path before the move; `old_path` itself for the moved note), whose
// parse is `links` and which the vault `index` (before the move) holds.
struct MoveRewrite {
  std::string text;
  std::size_t changed = 0;  // links rewritten; 0 leaves `text` as it was
  // Links to `old_path` whose destination is written with escapes or
  // character references, left as they were.
  std::size_t left = 0;
};
// Every link that resolved to `old_path` resolves to `new_path` and keeps
// its alias, heading, block reference, embed mark and style: a wikilink by
// file name stays a file name while that stays unique (else it becomes the
// vault path, without ".md" unless it had one), a path stays a path, and a
// Markdown link stays relative to its note, encoded as before. A wikilink by
// file name to another note that the move would make ambiguous becomes that
// note's path. In the moved note, Markdown links are made relative to its
// new folder.
MoveRewrite rewrite_for_move(std::string_view text, const NoteLinks& links, const NoteIndex& index,
                             std::string_view from, std::string_view old_path, std::string_view new_path);

}  // namespace ledrix::headless
