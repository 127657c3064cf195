#include "headless/note_edit.hpp"

#include <xxhash.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace ledrix::headless {
namespace {

constexpr std::size_t LINES_NAMED = 10;  // lines listed in a conflict message

// Walks the lines of one text. Breaks are looked for with memchr when the
// text holds no carriage return, byte by byte otherwise.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text), has_cr_(text.find('\r') != std::string_view::npos) {}

  // The offset of the break that ends the line holding `pos`, or the size.
  std::size_t break_at(std::size_t pos) const {
    if (pos >= text_.size()) return text_.size();
    if (!has_cr_) {
      const void* lf = std::memchr(text_.data() + pos, '\n', text_.size() - pos);
      return lf == nullptr ? text_.size() : static_cast<std::size_t>(static_cast<const char*>(lf) - text_.data());
    }
    for (std::size_t i = pos; i < text_.size(); ++i) {
      if (text_[i] == '\n' || text_[i] == '\r') return i;
    }
    return text_.size();
  }

  // The offset just past the break at `at`.
  std::size_t after_break(std::size_t at) const {
    if (at >= text_.size()) return text_.size();
    return at + (text_[at] == '\r' && at + 1 < text_.size() && text_[at + 1] == '\n' ? 2 : 1);
  }

  // The start of the line after the one holding `pos` (the size at the end).
  std::size_t next(std::size_t pos) const { return after_break(break_at(pos)); }

  // The start of the line `count` lines after the one starting at `pos`.
  // Blocks holding fewer breaks than are left to pass are skipped whole.
  std::size_t advance(std::size_t pos, std::uint64_t count) const {
    constexpr std::size_t BLOCK = 16384;
    while (count > 0 && text_.size() - pos > BLOCK) {
      // A CR LF pair split by the block's end counts in the next block, as
      // the line feed that the walk below stops at.
      const std::size_t passed = line_breaks_in(text_, pos, pos + BLOCK);
      if (passed >= count) break;
      count -= passed;
      pos += BLOCK;
    }
    for (; count > 0 && pos < text_.size(); --count) pos = next(pos);
    return pos;
  }

  // The start of 1-based line `line` (the size past the end).
  std::size_t start_of(std::size_t line) const { return advance(0, line > 0 ? line - 1 : 0); }

  // The line of `text` that starts at `pos`, without its break.
  std::string_view line(std::size_t pos) const { return text_.substr(pos, break_at(pos) - pos); }

 private:
  std::string_view text_;
  bool has_cr_;
};

bool ends_with_break(std::string_view text) { return !text.empty() && (text.back() == '\n' || text.back() == '\r'); }

// `text` without the line break it ends with, if any.
std::string_view without_break(std::string_view text) {
  if (text.ends_with("\r\n")) return text.substr(0, text.size() - 2);
  return ends_with_break(text) ? text.substr(0, text.size() - 1) : text;
}

// The start of the last line of `text` (0 when it has none).
std::size_t last_line_start(std::string_view text) {
  const std::string_view lines = without_break(text);
  const std::size_t at = lines.find_last_of("\r\n");
  return at == std::string_view::npos ? 0 : at + 1;
}

// The note's own line break: its first one, or a line feed.
std::string_view break_of(std::string_view text) {
  const std::size_t at = text.find_first_of("\r\n");
  if (at == std::string_view::npos || text[at] == '\n') return "\n";
  return at + 1 < text.size() && text[at + 1] == '\n' ? "\r\n" : "\r";
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// `line` past its indentation, block-quote markers and list markers.
std::string_view strip_containers(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (is_blank(c) || c == '>') {
      ++i;
      continue;
    }
    std::size_t marker = i;
    while (marker < line.size() && marker - i < 9 && line[marker] >= '0' && line[marker] <= '9') ++marker;
    const bool ordered = marker > i && marker < line.size() && (line[marker] == '.' || line[marker] == ')');
    const bool bullet = marker == i && (c == '-' || c == '+' || c == '*');
    const std::size_t after = ordered ? marker + 1 : i + 1;
    if (!(ordered || bullet) || (after < line.size() && !is_blank(line[after]))) break;
    i = after;
  }
  return line.substr(i);
}

// True when `line` is an ATX heading's line: one to six "#" and then a
// space, a tab or the end of the line, inside any containers.
bool is_atx_line(std::string_view line) {
  line = strip_containers(line);
  std::size_t marks = 0;
  while (marks < line.size() && line[marks] == '#') ++marks;
  return marks >= 1 && marks <= 6 && (marks == line.size() || is_blank(line[marks]));
}

// True when `line` underlines a setext heading of `level` (1 "=", 2 "-").
bool is_underline(std::string_view line, int level) {
  std::size_t i = 0;
  while (i < line.size() && (is_blank(line[i]) || line[i] == '>')) ++i;
  const char mark = level == 1 ? '=' : '-';
  const std::size_t run = i;
  while (i < line.size() && line[i] == mark) ++i;
  if (i == run) return false;
  while (i < line.size() && is_blank(line[i])) ++i;
  return i == line.size();
}

// For each heading, the nearest heading before it of a lower level; -1 for none.
std::vector<int> parents_of(const std::vector<Heading>& headings) {
  std::vector<int> parents(headings.size(), -1);
  std::vector<int> open;
  for (std::size_t i = 0; i < headings.size(); ++i) {
    while (!open.empty() && headings[static_cast<std::size_t>(open.back())].level >= headings[i].level) {
      open.pop_back();
    }
    if (!open.empty()) parents[i] = open.back();
    open.push_back(static_cast<int>(i));
  }
  return parents;
}

// True when `name` is the text of heading `at`, or ends with "::" and that
// text after a name that heading `at` lies within (its parent or one of the
// parent's ancestors). At most six levels deep.
bool names(const std::vector<Heading>& headings, const std::vector<int>& parents, std::string_view name, int at) {
  const std::string& text = headings[static_cast<std::size_t>(at)].text;
  if (name == text) return true;
  if (name.size() < text.size() + 2 || !name.ends_with(text)) return false;
  const std::string_view rest = name.substr(0, name.size() - text.size());
  if (!rest.ends_with("::")) return false;
  const std::string_view outer = rest.substr(0, rest.size() - 2);
  for (int p = parents[static_cast<std::size_t>(at)]; p >= 0; p = parents[static_cast<std::size_t>(p)]) {
    if (names(headings, parents, outer, p)) return true;
  }
  return false;
}

void append_lines(std::string& out, const std::vector<std::size_t>& lines, std::size_t total) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(lines[i]);
  }
  if (total > lines.size()) out += " and " + std::to_string(total - lines.size()) + " more";
}

// How many headings `name` names.
std::size_t named_count(const std::vector<Heading>& headings, const std::vector<int>& parents, std::string_view name) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < headings.size(); ++i)
    count += names(headings, parents, name, static_cast<int>(i)) ? 1 : 0;
  return count;
}

// The failure of a name that several headings have: their lines, and a
// name with the enclosing heading that names one alone, when there is one.
Error ambiguous_heading(const std::vector<Heading>& headings, const std::vector<int>& parents,
                        const std::vector<std::size_t>& matches, std::string_view name) {
  std::vector<std::size_t> lines;
  for (std::size_t i = 0; i < matches.size() && i < LINES_NAMED; ++i) {
    lines.push_back(static_cast<std::size_t>(headings[matches[i]].line));
  }
  std::string message =
      "the heading \"" + std::string(name) + "\" matches " + std::to_string(matches.size()) + " sections, at lines ";
  append_lines(message, lines, matches.size());
  for (std::size_t i = 0; i < matches.size() && i < LINES_NAMED; ++i) {
    const int parent = parents[matches[i]];
    if (parent < 0) continue;
    const std::string longer = headings[static_cast<std::size_t>(parent)].text + "::" + headings[matches[i]].text;
    if (named_count(headings, parents, longer) == 1) {
      return Error{ErrorCode::conflict, message + "; name one as " + longer};
    }
  }
  return Error{ErrorCode::conflict, message + "; no enclosing heading tells them apart, so read one by its lines"};
}

// The offset just past the last line of the heading that starts at `begin`
// (an ATX heading's one line, a setext heading's lines through its
// underline), looking no further than `limit`.
std::size_t heading_end(const Lines& lines, std::size_t begin, std::size_t limit, int level) {
  const std::size_t first_end = lines.next(begin);
  if (is_atx_line(lines.line(begin)) || level > 2) return first_end;
  for (std::size_t pos = first_end; pos < limit; pos = lines.next(pos)) {
    if (is_underline(lines.line(pos), level)) return std::min(lines.next(pos), limit);
  }
  return first_end;
}

}  // namespace

std::size_t count_lines(std::string_view text) {
  return line_breaks_in(text, 0, text.size()) + (text.empty() || ends_with_break(text) ? 0 : 1);
}

Result<Section> find_section(std::string_view text, const std::vector<Heading>& headings, std::string_view name) {
  if (name.empty()) return Error{ErrorCode::bad_request, "the heading's name is empty"};
  const std::vector<int> parents = parents_of(headings);
  std::vector<std::size_t> matches;
  for (std::size_t i = 0; i < headings.size(); ++i) {
    if (names(headings, parents, name, static_cast<int>(i))) matches.push_back(i);
  }
  if (matches.empty()) return Error{ErrorCode::not_found, "no heading \"" + std::string(name) + "\" in the note"};
  if (matches.size() > 1) return ambiguous_heading(headings, parents, matches, name);

  const std::size_t at = matches.front();
  std::size_t next = at + 1;
  while (next < headings.size() && headings[next].level > headings[at].level) ++next;
  const Lines lines(text);
  Section s;
  s.line = static_cast<std::size_t>(std::max(headings[at].line, 1));
  s.begin = lines.start_of(s.line);
  // A heading numbered past the last line is taken to be on the last line.
  if (s.begin == text.size()) {
    s.begin = last_line_start(text);
    s.line = std::max<std::size_t>(count_lines(text), 1);
  }
  s.end = next < headings.size()
              ? std::max(s.begin, lines.advance(s.begin, static_cast<std::size_t>(
                                                             std::max(headings[next].line - headings[at].line, 0))))
              : text.size();
  // A setext heading's underline comes before the next heading of any level.
  std::size_t limit = s.end;
  if (at + 1 < headings.size() && at + 1 < next) {
    limit = lines.advance(s.begin, static_cast<std::size_t>(std::max(headings[at + 1].line - headings[at].line, 0)));
  }
  s.body = std::max(s.begin, heading_end(lines, s.begin, std::max(limit, s.begin), headings[at].level));
  if (s.body > s.end) s.body = s.end;
  s.content = text.substr(s.begin, s.end - s.begin);
  s.end_line = s.line + std::max<std::size_t>(count_lines(s.content), 1) - 1;
  return s;
}

Result<Section> find_section(const std::string& text, std::string_view name, const std::stop_token& stop) {
  if (name.empty()) return Error{ErrorCode::bad_request, "the heading's name is empty"};
  auto headings = outline(text, stop);
  if (headings.failed()) return headings.error();
  return find_section(std::string_view(text), headings.value(), name);
}

Result<LineRange> line_range(std::string_view text, std::uint64_t from, std::uint64_t to) {
  if (from < 1) return Error{ErrorCode::bad_request, "the first line is 1 or more"};
  if (to < from) return Error{ErrorCode::bad_request, "the last line comes before the first"};
  const Lines lines(text);
  const std::size_t begin = lines.advance(0, from - 1);
  const std::size_t end = lines.advance(begin, to - from + 1);
  LineRange r;
  r.content = text.substr(begin, end - begin);
  r.from = static_cast<std::size_t>(std::min<std::uint64_t>(from, SIZE_MAX));
  r.total_lines = count_lines(text);
  r.to = r.content.empty() ? r.from - 1 : std::min<std::size_t>(static_cast<std::size_t>(to), r.total_lines);
  return r;
}

Result<Replacement> replace_exact(std::string_view text, std::string_view old_text, std::string_view new_text, bool all,
                                  std::size_t max_bytes) {
  if (old_text.empty()) return Error{ErrorCode::bad_request, "the text to replace is empty"};
  // Where the occurrence after the one ending at `from` starts, or npos.
  const auto find = [&](std::size_t from) -> std::size_t {
    if (text.size() - from < old_text.size()) return std::string_view::npos;
    const void* hit = memmem(text.data() + from, text.size() - from, old_text.data(), old_text.size());
    return hit == nullptr ? std::string_view::npos
                          : static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
  };
  // The first occurrences are kept for writing the new text; when there are
  // more, it searches the text again.
  constexpr std::size_t POSITIONS_KEPT = std::size_t{1} << 16;
  std::vector<std::size_t> positions;
  std::size_t count = 0;
  std::vector<std::size_t> lines;
  std::size_t line = 1;
  std::size_t counted_to = 0;
  for (std::size_t at = find(0); at != std::string_view::npos; at = find(at + old_text.size())) {
    if (++count <= POSITIONS_KEPT) positions.push_back(at);
    if (lines.size() < LINES_NAMED) {
      line += line_breaks_in(text, counted_to, at);
      counted_to = at;
      lines.push_back(line);
    }
  }
  if (count == 0) return Error{ErrorCode::not_found, "the text does not occur in the note"};
  if (count > 1 && !all) {
    std::string message = "the text occurs " + std::to_string(count) + " times, at lines ";
    append_lines(message, lines, count);
    message += "; pass --all to replace every one";
    return Error{ErrorCode::conflict, std::move(message)};
  }
  const std::size_t removed = count * old_text.size();
  if (new_text.size() > 0 && count > (max_bytes - std::min(max_bytes, text.size() - removed)) / new_text.size()) {
    return Error{ErrorCode::too_large, "the new text would be larger than " + std::to_string(max_bytes) + " bytes"};
  }
  Replacement r;
  r.count = count;
  r.text.reserve(text.size() - removed + count * new_text.size());
  std::size_t copied = 0;
  const auto replace_at = [&](std::size_t at) {
    r.text.append(text.substr(copied, at - copied)).append(new_text);
    copied = at + old_text.size();
  };
  if (count <= POSITIONS_KEPT) {
    for (const std::size_t at : positions) replace_at(at);
  } else {
    for (std::size_t at = find(0); at != std::string_view::npos; at = find(at + old_text.size())) replace_at(at);
  }
  r.text.append(text.substr(copied));
  return r;
}

std::optional<PatchMode> patch_mode(std::string_view name) {
  if (name == "append") return PatchMode::append;
  if (name == "prepend") return PatchMode::prepend;
  if (name == "replace") return PatchMode::replace;
  return std::nullopt;
}

Result<Patched> patch_section(std::string_view text, const Section& section, PatchMode mode, std::string_view content,
                              std::size_t max_bytes) {
  if (section.begin > section.body || section.body > section.end || section.end > text.size()) {
    return Error{ErrorCode::internal, "the section does not lie in the note"};
  }
  // The content goes in place of [cut, resume): the text up to `cut` stays
  // before it and the text from `resume` on after it.
  std::size_t cut = section.end;
  std::size_t resume = section.end;
  if (mode == PatchMode::prepend) cut = resume = section.body;
  if (mode == PatchMode::replace) cut = section.body;
  const std::string_view before = text.substr(0, cut);
  const std::string_view after = text.substr(resume);
  const std::string_view eol = break_of(text);

  std::string_view lead;  // a break between the text before and the content
  std::size_t trail = 0;  // the breaks that end the content before the text after
  if (!content.empty()) {
    if (!before.empty() && !ends_with_break(before)) lead = eol;
    // A setext heading right after the content would take its last line as
    // more of its own text unless a blank line comes between.
    const bool setext_follows = resume == section.end && section.end < text.size() &&
                                !is_atx_line(after.substr(0, after.find_first_of("\r\n")));
    const std::string_view last_line = without_break(content);
    if (!after.empty() && !ends_with_break(content)) trail = 1;
    if (setext_follows && (!ends_with_break(content) || (!last_line.empty() && !ends_with_break(last_line)))) {
      ++trail;
    }
  }
  const std::size_t added = lead.size() + content.size() + trail * eol.size();
  if (added > max_bytes || before.size() + after.size() > max_bytes - added) {
    return Error{ErrorCode::too_large, "the new text would be larger than " + std::to_string(max_bytes) + " bytes"};
  }
  Patched p;
  p.text.reserve(before.size() + added + after.size());
  p.text.append(before).append(lead).append(content);
  for (std::size_t i = 0; i < trail; ++i) p.text.append(eol);
  p.text.append(after);
  p.line = section.line;
  const std::size_t new_end = before.size() + added + (section.end - resume);
  const std::string_view new_section = std::string_view(p.text).substr(section.begin, new_end - section.begin);
  p.end_line = p.line + std::max<std::size_t>(count_lines(new_section), 1) - 1;
  return p;
}

Result<Patched> patch_section(const std::string& text, std::string_view name, PatchMode mode, std::string_view content,
                              std::size_t max_bytes, const std::stop_token& stop) {
  auto section = find_section(text, name, stop);
  if (section.failed()) return section.error();
  return patch_section(text, section.value(), mode, content, max_bytes);
}

std::string revision(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::uint64_t h = XXH3_64bits(bytes.data(), bytes.size());
  std::string out(16, '0');
  for (std::size_t i = 16; i-- > 0; h >>= 4) out[i] = DIGITS[h & 0xF];
  return out;
}

Result<void> expect_revision(std::string_view bytes, std::string_view expected) {
  std::string current = revision(bytes);
  if (current == expected) return {};
  return Error{ErrorCode::stale,
               "the note has changed since it was read: its revision is " + current + ", not " + std::string(expected)};
}

}  // namespace ledrix::headless
