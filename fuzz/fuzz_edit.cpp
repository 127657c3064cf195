// The edits of arbitrary text: every heading of the outline names a section
// (or several), sections and line ranges lie within the text, patches and
// replacements keep the text around what they change, and a revision is 16
// hexadecimal digits. The first byte picks the line range and the text to
// replace; the rest is the note.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "headless/note_edit.hpp"
#include "headless/outline.hpp"

namespace {

using namespace ledrix::headless;

void check(bool ok) {
  if (!ok) std::abort();
}

// Expects s to come from find_section on this same text with its offsets already checked, since
// text.size() - resume would wrap if s.end lay past the end.
void check_patch(const std::string& text, const Section& s, PatchMode mode, std::string_view content) {
  const auto r = patch_section(text, s, mode, content);
  check(!r.failed());
  const std::string& out = r.value().text;
  // Bytes before cut and from resume onward must survive. In a 10-byte text with body 4 and end 7,
  // append splits the kept text at 7, prepend splits it at 4, and replace may drop only bytes 4 to
  // 6.
  const std::size_t cut = mode == PatchMode::append ? s.end : s.body;
  const std::size_t resume = mode == PatchMode::prepend ? s.body : s.end;
  // Must precede the suffix comparison: with a shorter result, its start offset could wrap or the
  // two kept parts overlap.
  check(out.size() >= cut + (text.size() - resume));
  check(out.compare(0, cut, text, 0, cut) == 0);
  check(out.compare(out.size() - (text.size() - resume), std::string::npos, text, resume) == 0);
  check(r.value().line == s.line && r.value().end_line >= s.line);
}

void check_sections(const std::string& text) {
  const auto headings = outline(text);
  check(!headings.failed());
  const std::vector<Heading>& h = headings.value();
  const std::size_t lines = count_lines(text);
  for (std::size_t i = 0; i < h.size() && i < 8; ++i) {
    // A heading right under the one before it is named by both.
    std::string name = h[i].text;
    if (i > 0 && h[i - 1].level < h[i].level) name = h[i - 1].text + "::" + name;
    const auto found = find_section(text, h, name);
    if (name.empty()) {
      check(found.failed() && found.error().code == ledrix::ErrorCode::bad_request);
      continue;
    }
    // The name was built from the outline, so a lookup that finds nothing aborts; only an
    // ambiguous name may be refused.
    check(!found.failed() || found.error().code == ledrix::ErrorCode::conflict);
    if (found.failed()) continue;
    const Section& s = found.value();
    check(s.begin <= s.body && s.body <= s.end && s.end <= text.size());
    check(s.content.data() == text.data() + s.begin && s.content.size() == s.end - s.begin);
    check(s.line >= 1 && s.line <= s.end_line && s.end_line <= std::max<std::size_t>(lines, 1));
    check_patch(text, s, PatchMode::append, "x");
    check_patch(text, s, PatchMode::prepend, "y\n\n");
    check_patch(text, s, PatchMode::replace, "z\r\n");
  }
}

void check_lines(const std::string& text, unsigned pick) {
  // A pick of 83 gives from 4 (83 % 8 + 1) and to 14 (4 + 83 / 8). The range is never reversed and
  // starts at 1 or later, so line_range has no reason to fail, even past the last line.
  const std::uint64_t from = pick % 8 + 1;
  const std::uint64_t to = from + pick / 8;
  const auto r = line_range(text, from, to);
  check(!r.failed());
  const LineRange& range = r.value();
  check(range.total_lines == count_lines(text) && (range.to <= range.total_lines || range.content.empty()));
  check(range.content.data() >= text.data() &&
        range.content.data() + range.content.size() <= text.data() + text.size());
  // An empty result ends one line before it starts: from 4 comes back with to 3.
  check(range.content.empty() ? range.to + 1 == from : count_lines(range.content) == range.to - from + 1);
}

void check_replace(const std::string& text, unsigned pick) {
  const std::size_t at = pick % 16;
  // Keeps old_text non-empty and taken from the note, so at least one match exists.
  if (at >= text.size()) return;
  const std::string old_text = text.substr(at, pick / 16 + 1);
  const auto every = replace_exact(text, old_text, "<>", true);
  check(!every.failed() && every.value().count >= 1);
  // Sums on both sides avoid unsigned subtraction. Replacing 3 bytes twice in a 10-byte text
  // leaves 8, and 8 + 6 equals 10 + 4.
  check(every.value().text.size() + every.value().count * old_text.size() == text.size() + every.value().count * 2);
  const auto once = replace_exact(text, old_text, "<>", false);
  // Without the replace-all flag, more than one match must be refused, and a single match must
  // give the same text either way.
  check(once.failed() == (every.value().count > 1));
  if (!once.failed()) check(once.value().text == every.value().text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a first byte there is no pick, and size - 1 would wrap.
  if (size == 0) return 0;
  const unsigned pick = data[0];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  check_sections(text);
  check_lines(text, pick);
  check_replace(text, pick);
  const std::string rev = revision(text);
  check(rev.size() == 16 && rev.find_first_not_of("0123456789abcdef") == std::string::npos && rev == revision(text));
  return 0;
}
