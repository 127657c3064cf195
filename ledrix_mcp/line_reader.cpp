#include "ledrix_mcp/line_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ledrix::mcp {
namespace {
// Each read asks for as much as the buffer holds already, within these
// bounds: the room is zeroed before the read fills it, and most messages
// fit the first few KiB, whose pages are all a short session touches.
constexpr std::size_t MIN_CHUNK = std::size_t{4} * 1024;
constexpr std::size_t MAX_CHUNK = std::size_t{64} * 1024;
}  // namespace

long LineReader::fill() {
  // Drop what was consumed before the buffer grows.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  const std::size_t old = buffer_.size();
  const std::size_t chunk = std::min(std::max(old, MIN_CHUNK), MAX_CHUNK);
  buffer_.resize(old + chunk);
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_.data() + old, chunk);
    if (n >= 0) {
      buffer_.resize(old + static_cast<std::size_t>(n));
      return static_cast<long>(n);
    }
    if (errno != EINTR) {
      errno_ = errno;
      buffer_.resize(old);
      return -1;
    }
  }
}

// Hands the bytes [from, to) of a line that is too long to the sink.
void LineReader::skip(std::size_t from, std::size_t to) {
  if (skipped_ && to > from) skipped_(std::string_view(buffer_.data() + from, to - from));
}

LineReader::Next LineReader::next() {
  std::size_t scanned = start_;
  for (;;) {
    const std::size_t feed = buffer_.find('\n', scanned);
    if (feed != std::string::npos) {
      const std::size_t begin = start_;
      start_ = feed + 1;
      if (skipping_ || feed - begin > max_line_) {
        skip(begin, feed);
        skipping_ = false;
        return {Kind::TooLong, {}};
      }
      return {Kind::Line, std::string_view(buffer_.data() + begin, feed - begin)};
    }
    if (skipping_ || buffer_.size() - start_ > max_line_) {
      // Too long: hand on what is here and read on to the line feed.
      skip(start_, buffer_.size());
      skipping_ = true;
      buffer_.clear();
      start_ = 0;
    }
    if (at_end_) {
      // A last line without a line feed still counts.
      if (skipping_) {
        skipping_ = false;
        return {Kind::TooLong, {}};
      }
      if (start_ < buffer_.size()) {
        const std::string_view line(buffer_.data() + start_, buffer_.size() - start_);
        start_ = buffer_.size();
        return {Kind::Line, line};
      }
      return {Kind::End, {}};
    }
    const long n = fill();
    if (n < 0) return {Kind::Failed, {}, errno_};
    if (n == 0) at_end_ = true;
    // fill() moved the unconsumed bytes to the front; only the new ones
    // remain to be searched.
    scanned = buffer_.size() - static_cast<std::size_t>(n);
  }
}

}  // namespace ledrix::mcp
