// The links, tags and front matter of arbitrary text, and a rewrite of its
// links for a move: ranges within the text, lines within its lines, and a
// move onto the same path that changes nothing.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "headless/lines.hpp"
#include "headless/note_links.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ledrix::headless;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_note_links(text);
  if (parsed.failed()) {
    if (parsed.error().code != ledrix::ErrorCode::too_large) std::abort();
    return 0;
  }
  const NoteLinks& links = parsed.value();
  LineCounter counter(text);
  const auto lines = static_cast<int>(counter.line_at(text.size()));
  for (const Link& l : links.links) {
    if (l.line < 1 || l.line > lines) std::abort();
    if (l.begin != NO_OFFSET && (l.begin > l.end || l.end > text.size())) std::abort();
  }
  for (const Tag& t : links.tags) {
    if (t.line < 1 || t.line > lines || t.name.empty()) std::abort();
  }
  if (links.properties.failed() && links.properties_error_line < 1) std::abort();

  static const NoteIndex index({"a.md", "a/b.md", "a/b/c d.md", "b.md", "x/a.md", "x/é.md"});
  for (const char* from : {"a/b.md", "x/a.md"}) {
    const MoveRewrite same = rewrite_for_move(text, links, index, from, "a/b.md", "a/b.md");
    if (same.changed != 0 || same.text != text) std::abort();
    const MoveRewrite moved = rewrite_for_move(text, links, index, from, "a/b.md", "y/z/b (2).md");
    if (moved.changed == 0 && moved.text != text) std::abort();
    if (auto again = parse_note_links(moved.text);
        again.failed() && again.error().code != ledrix::ErrorCode::too_large) {
      std::abort();
    }
  }
  return 0;
}
