#pragma once

// Bounded reads and precise edits of one note's text: a heading's section, a
// range of lines, an exact replacement, a patch under a heading, and the
// note's revision. Pure functions over the text: no I/O, nothing printed;
// every failure is an Error with its code.
//
// Lines are numbered from 1 and end as headless/lines.hpp says. The last line
// of a text is what follows its last break, unless that is empty: "a\nb\n"
// and "a\nb" both have 2 lines, "\n" has 1 and "" has none. Every content
// handed out is whole lines with their own breaks (the last one's break when
// it has one).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "headless/outline.hpp"
#include "ledrix_lib/result.hpp"

namespace ledrix::headless {

// The largest text that an edit may produce unless told otherwise (the
// server's default ceiling on a note).
inline constexpr std::size_t MAX_EDITED_BYTES = std::size_t{256} << 20;

// The number of lines of `text`.
std::size_t count_lines(std::string_view text);

// A heading's section: the heading's line (its lines, for a setext heading)
// through the line before the next heading of the same or a higher level,
// or through the end of the note.
struct Section {
  std::string_view content;  // a view into the text it was found in
  std::size_t line = 0;      // the heading's first line
  std::size_t end_line = 0;  // the section's last line
  std::size_t begin = 0;     // byte offsets in the text: the start of the heading,
  std::size_t body = 0;      // just past the heading's last line break,
  std::size_t end = 0;       // and just past the section's last line
};

// The section of the heading named `name` in `text`, whose outline is
// `headings` (as `outline` returns it for that text; reusing a kept outline
// leaves only a scan over the text's lines). A name is a heading's text as
// the outline shows it; "A::B" names a heading B within the section of a
// heading A, at any depth, and so on for more parts ("::" inside a heading's
// own text is matched too). bad_request for an empty name; not_found when no
// heading has the name; conflict, naming their lines, when several do.
Result<Section> find_section(std::string_view text, const std::vector<Heading>& headings, std::string_view name);

// The same, taking the outline of `text` first: unavailable when `stop` is
// requested before it is done.
Result<Section> find_section(const std::string& text, std::string_view name, const std::stop_token& stop = {});

// Lines `from` through `to` of a text.
struct LineRange {
  std::string_view content;     // a view into the text
  std::size_t from = 0;         // as asked
  std::size_t to = 0;           // the last line given: `to` clamped to the end, from - 1 when none is
  std::size_t total_lines = 0;  // the lines of the whole text
};

// Lines `from` through `to` (1-based, inclusive) of `text`; a `to` past the
// end stops at the end, and a `from` past the end gives no lines.
// bad_request when `from` is 0 or `to` comes before `from`.
Result<LineRange> line_range(std::string_view text, std::uint64_t from, std::uint64_t to);

struct Replacement {
  std::string text;       // the whole new text
  std::size_t count = 0;  // occurrences replaced
};

// `text` with the occurrences of `old_text` replaced by `new_text`. The
// occurrences are counted left to right without overlap ("aa" occurs twice
// in "aaaaa"), and `old_text` may span lines. Unless `all`, it must occur
// exactly once: conflict, with the count and the lines of the matches, when
// it occurs more often. not_found when it does not occur; bad_request when
// it is empty; too_large when the new text would be longer than `max_bytes`.
// Time linear in the sizes; the new text is written once.
Result<Replacement> replace_exact(std::string_view text, std::string_view old_text, std::string_view new_text, bool all,
                                  std::size_t max_bytes = MAX_EDITED_BYTES);

enum class PatchMode {
  append,   // at the end of the section
  prepend,  // right after the heading's line
  replace,  // in place of the section's body, keeping the heading's line
};

// The mode named "append", "prepend" or "replace".
std::optional<PatchMode> patch_mode(std::string_view name);

struct Patched {
  std::string text;          // the whole new text
  std::size_t line = 0;      // the section's first line (unchanged)
  std::size_t end_line = 0;  // and its last line in the new text
};

// `text` with `content` put into `section` (found in `text`). Where the
// content meets a line of the note, a line break (the note's first kind, or
// a line feed) is added when the two would share a line: after a heading or
// section that ends the note without a break, after content that does not
// end with one. Before a setext heading, the content is made to end with a
// blank line, so that its last line does not become that heading's text.
// too_large when the new text would be longer than `max_bytes`.
Result<Patched> patch_section(std::string_view text, const Section& section, PatchMode mode, std::string_view content,
                              std::size_t max_bytes = MAX_EDITED_BYTES);

// The same, finding the section by its heading's name as find_section does
// (with its failures).
Result<Patched> patch_section(const std::string& text, std::string_view name, PatchMode mode, std::string_view content,
                              std::size_t max_bytes = MAX_EDITED_BYTES, const std::stop_token& stop = {});

// The revision of a note's bytes: an opaque text that changes whenever the
// bytes do. Compare revisions for equality only; their form (today 16
// lowercase hexadecimal digits, the XXH3 64-bit hash of the bytes) may change.
// Reads the text once, several gigabytes a second.
std::string revision(std::string_view bytes);

// Nothing when `expected` is the revision of `bytes`; stale, naming both,
// when it is not (the note has changed since that revision was read).
Result<void> expect_revision(std::string_view bytes, std::string_view expected);

}  // namespace ledrix::headless
