#pragma once

// Splits a byte stream (standard input) into lines, holding at most
// `max_line` bytes of one line: a longer line is read to its end and
// dropped, so its size costs no memory.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace ledrix::mcp {

// Longest message accepted: room for a large note in a write.
inline constexpr std::size_t DEFAULT_MAX_LINE = std::size_t{64} << 20;

class LineReader {
 public:
  enum class Kind {
    Line,     // `line` holds the next line, without its line feed
    TooLong,  // a line longer than the limit was skipped
    End,      // end of input (a last line without line feed came before)
    Failed,   // reading failed; `error` is the errno
  };
  struct Next {
    Kind kind;
    std::string_view line;  // valid until the next call
    int error = 0;
  };

  // `skipped`, when given, sees every byte of each line that is too long,
  // in pieces, before next() reports it.
  using SkippedSink = std::function<void(std::string_view)>;
  explicit LineReader(int fd, std::size_t max_line = DEFAULT_MAX_LINE, SkippedSink skipped = {})
      : fd_(fd), max_line_(max_line), skipped_(std::move(skipped)) {}

  Next next();

 private:
  // Reads one chunk into the buffer; 0 at the end, -1 on failure (errno_).
  long fill();
  void skip(std::size_t from, std::size_t to);

  int fd_;
  std::size_t max_line_;
  SkippedSink skipped_;
  std::string buffer_;
  std::size_t start_ = 0;  // where the unconsumed bytes begin
  bool skipping_ = false;  // inside a line that is too long
  bool at_end_ = false;
  int errno_ = 0;
};

}  // namespace ledrix::mcp
