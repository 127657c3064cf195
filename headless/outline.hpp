#pragma once

// The heading outline of a note, as a CommonMark parser sees it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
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

// The outlines of the last few large texts outlined, each kept under its
// size and a 128-bit hash of its bytes, so that a text read again with the
// same bytes (a note rewritten as it was, which the note cache does not
// keep) is not parsed again. The hash is seeded at random for each process:
// no text can be made to share a key with another on purpose. Bounded in
// entries and in the bytes their headings hold; the least recently used
// goes first. Safe to use from several threads.
class OutlineMemo {
 public:
  // Texts smaller than this are parsed each time (in well under a millisecond).
  static constexpr std::size_t MIN_TEXT_BYTES = std::size_t{256} << 10;
  static constexpr std::size_t MOST_ENTRIES = 8;
  static constexpr std::uint64_t MOST_BYTES = std::uint64_t{8} << 20;

  explicit OutlineMemo(std::size_t most_entries = MOST_ENTRIES, std::uint64_t most_bytes = MOST_BYTES,
                       std::size_t min_text_bytes = MIN_TEXT_BYTES);

  // The outline of `text` (see outline): the kept one when these very bytes
  // were outlined before, else made now and kept when it succeeds and fits.
  std::shared_ptr<const Result<std::vector<Heading>>> headings(std::string_view text, const std::stop_token& stop = {});

  // The outlines kept and the bytes they hold.
  std::size_t size() const;
  std::uint64_t used_bytes() const;

  // The one the server's requests share.
  static OutlineMemo& shared();

 private:
  struct Key {
    std::uint64_t size = 0;
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    bool operator==(const Key&) const = default;
  };
  struct Entry {
    Key key;
    std::shared_ptr<const Result<std::vector<Heading>>> headings;
    std::uint64_t bytes = 0;
  };
  Key key_of(std::string_view text) const;

  const std::size_t most_entries_;
  const std::uint64_t most_bytes_;
  const std::size_t min_text_bytes_;
  const std::uint64_t seed_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // the most recently used last; guarded by mutex_
  std::uint64_t used_ = 0;      // guarded by mutex_
};

// The line breaks (as headless/lines.hpp says) that end within [from, to)
// of `text`, counted many bytes at a time.
std::size_t line_breaks_in(std::string_view text, std::size_t from, std::size_t to);

// The outline as a JSON array of {"level","text","line"} objects.
std::string outline_json(const std::vector<Heading>& headings);

}  // namespace ledrix::headless
