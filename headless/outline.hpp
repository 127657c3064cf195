#pragma once

// The heading outline of a note, as a CommonMark parser sees it.

#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ledrix_lib/result.hpp"

namespace ledrix::headless {

struct Heading {
  int level = 0;     // 1 to 6
  std::string text;  // the heading's inline text, markup removed
  int line = 0;      // 1-based line of the note where the heading starts
  bool operator==(const Heading&) const = default;
};

// The headings of `markdown` in document order, in time linear in its size.
// A front-matter block at the very top ("---" up to the next "---" or
// "...") is not Markdown and is left out; line numbers still count its
// lines. Lines end as headless/lines.hpp says. unavailable when `stop` is
// requested before the end. The text is a std::string because md4c may read
// the byte just past the end of its input: a string always has its
// terminating NUL there, so that byte is defined.
Result<std::vector<Heading>> outline(std::string_view markdown, const std::stop_token& stop = {});

// The line breaks (as headless/lines.hpp says) that end within [from, to)
// of `text`, counted many bytes at a time.
std::size_t line_breaks_in(std::string_view text, std::size_t from, std::size_t to);

// The outline as a JSON array of {"level","text","line"} objects.
std::string outline_json(const std::vector<Heading>& headings);

}  // namespace ledrix::headless
