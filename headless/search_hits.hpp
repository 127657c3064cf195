#pragma once

// What a search finds and where it goes: the matcher (headless/search.hpp)
// hands each hit to a sink and knows nothing of how it is shown; the JSON
// printers here are sinks that write the server's reply.

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ledrix::headless {

// One line of a text that a search matched.
struct Hit {
  std::string_view text;       // the whole text searched, for the lines around the hit
  std::size_t line = 0;        // the line's number, from 1
  std::size_t line_start = 0;  // where the line starts in `text`
  std::string_view content;    // the line, without its break
  std::size_t start = 0;       // the span of the line's first match: byte offsets in the line
  std::size_t end = 0;
};

// Where a scan's hits go, in text order. A sink that wants no more answers
// false; the scan then ends there.
class HitSink {
 public:
  HitSink() = default;
  HitSink(const HitSink&) = default;
  HitSink& operator=(const HitSink&) = default;
  virtual ~HitSink() = default;
  virtual bool take(const Hit& hit) = 0;
};

// Appends hits to a string as comma-separated JSON objects
// {"line","content","start","end"}.
class JsonHits final : public HitSink {
 public:
  explicit JsonHits(std::string& out) : out_(&out) {}
  bool take(const Hit& hit) override;
  std::size_t count() const { return count_; }

 private:
  std::string* out_;
  std::size_t count_ = 0;
};

// Writes notes with their hits into a batch of the reply: each note, when it
// has hits, as {"vaultId","relativePath","hits":[...]} after a comma.
class JsonNotes final : public HitSink {
 public:
  // The note whose hits follow.
  void begin(std::string_view vault_id, std::string_view path);
  bool take(const Hit& hit) override;
  // Closes the note, or takes its head back when it had no hits.
  void end();
  std::string& batch() { return batch_; }

 private:
  std::string batch_;
  std::size_t mark_ = 0;
  std::size_t hits_ = 0;
};

// The reply as it is assembled, in note order: a sequence of blocks of one
// huge page each, mapped for it alone so that each goes back to the system the
// moment it is unmapped (the allocator would keep freed memory).
class ReplyBlocks {
 public:
  static constexpr std::size_t BLOCK = std::size_t{2} << 20;

  ReplyBlocks() = default;
  ReplyBlocks(const ReplyBlocks&) = delete;
  ReplyBlocks& operator=(const ReplyBlocks&) = delete;
  ~ReplyBlocks();

  std::size_t size() const { return size_; }
  void append(std::string_view s);
  // Appends the bytes from offset `skip` on to `out`, unmapping each block
  // once it is copied, so that the blocks shrink as `out` grows.
  void move_into(std::string& out, std::size_t skip);

 private:
  void add_block();
  std::vector<char*> blocks_;
  std::size_t size_ = 0;
};

// The batches of a reply, numbered in note order and handed over by several
// threads in any order, joined in their order.
class OrderedReply {
 public:
  // Hands over batch `index`'s text; `buffer` comes back empty, ready for
  // the next batch.
  void commit(std::size_t index, std::string& buffer);

  // The JSON array of the committed notes, each written with a comma before
  // it; the first comma is left out.
  std::string take();

 private:
  std::string take_spare();

  std::mutex mutex_;
  std::size_t next_ = 0;
  std::map<std::size_t, std::string> waiting_;
  std::vector<std::string> spare_;
  ReplyBlocks blocks_;
};

}  // namespace ledrix::headless
