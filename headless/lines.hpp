#pragma once

// What a line of a note is, for every part of the server that numbers lines
// (search hits, outline headings, the editor selection): a line ends at a
// line feed, at a carriage return followed by a line feed (one break), or at
// a carriage return on its own. The break is not part of the line.

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace ledrix::headless {

// True when a line break ends at `i`: a line feed (alone or after a
// carriage return), or a carriage return that no line feed follows. Each
// break is counted once, at its last byte.
inline bool line_break_ends_at(std::string_view text, std::size_t i) {
  const char c = text[i];
  if (c == '\n') return true;
  return c == '\r' && (i + 1 == text.size() || text[i + 1] != '\n');
}

// Rewrites every line break of the `size` bytes at `begin` as one line
// feed, in place, and returns their new size. The lines keep their bytes, so
// offsets within a line and line numbers are unchanged.
inline std::size_t normalize_line_breaks(char* const begin, std::size_t size) {
  char* const end = begin + size;
  char* read = static_cast<char*>(std::memchr(begin, '\r', size));
  if (read == nullptr) return size;
  char* write = read;
  while (read != end) {
    const char c = *read++;
    if (c == '\r') {
      *write++ = '\n';
      if (read != end && *read == '\n') ++read;
    } else {
      *write++ = c;
    }
  }
  return static_cast<std::size_t>(write - begin);
}

// The same for the whole of `text`.
inline void normalize_line_breaks(std::string& text) { text.resize(normalize_line_breaks(text.data(), text.size())); }

// Numbers the lines at offsets of one text, asked in non-decreasing order:
// linear in the text's size over all questions.
class LineCounter {
 public:
  explicit LineCounter(std::string_view text) : text_(text) {}

  // The 1-based line that holds the byte at `offset` (a break belongs to
  // the line it ends).
  std::size_t line_at(std::size_t offset) {
    if (offset > text_.size()) offset = text_.size();
    for (; pos_ < offset; ++pos_) {
      if (line_break_ends_at(text_, pos_)) ++line_;
    }
    return line_;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
};

}  // namespace ledrix::headless
