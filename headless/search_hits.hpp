#pragma once

// What a search finds and where it goes: the matcher (headless/search.hpp)
// hands each hit to a sink and knows nothing of how it is shown; the JSON
// printers here are sinks that write the server's reply.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "headless/memory_budget.hpp"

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
// moment it is unmapped (the allocator would keep freed memory). Each block is
// charged to the memory budget, when there is one, before it is mapped, and
// given back when it is unmapped.
class ReplyBlocks {
 public:
  static constexpr std::size_t BLOCK = std::size_t{2} << 20;

  explicit ReplyBlocks(MemoryBudget* budget = nullptr) : budget_(budget) {}
  ReplyBlocks(const ReplyBlocks&) = delete;
  ReplyBlocks& operator=(const ReplyBlocks&) = delete;
  ReplyBlocks(ReplyBlocks&& other) noexcept;
  ReplyBlocks& operator=(ReplyBlocks&& other) noexcept;
  ~ReplyBlocks();

  std::size_t size() const { return size_; }
  // True once a block did not fit the budget: what was to go into it and
  // every later append are lost.
  bool spent() const { return spent_; }
  void append(std::string_view s);
  // Appends the bytes from offset `skip` on to `out`, unmapping each block
  // once it is copied, so that the blocks shrink as `out` grows.
  void move_into(std::string& out, std::size_t skip);

  // The blocks in order: the bytes of block `i`, and its unmapping.
  std::size_t blocks() const { return blocks_.size(); }
  std::string_view block(std::size_t i) const;
  void release(std::size_t i);

 private:
  bool add_block();
  void unmap_all();
  MemoryBudget* budget_ = nullptr;
  std::vector<char*> blocks_;
  std::size_t size_ = 0;
  bool spent_ = false;
};

// The JSON array of a search's notes as the blocks hold them, each note
// written with a comma before it: "[", the blocks' bytes less the first
// comma, "]".
class ArrayReply {
 public:
  explicit ArrayReply(ReplyBlocks blocks) : blocks_(std::move(blocks)) {}

  // The array's length in bytes.
  std::uint64_t size() const { return blocks_.size() == 0 ? 2 : blocks_.size() + 1; }
  bool spent() const { return blocks_.spent(); }
  // The array whole, at once.
  std::string text() &&;
  // The array's next piece ("[", a block, "]"); each block is unmapped when
  // the piece after it is asked for. Empty after the last.
  std::string_view next();

 private:
  ReplyBlocks blocks_;
  std::size_t next_ = 0;  // the piece that comes next: 0 is "[", then the blocks, then "]"
};

// The batches of a reply, numbered in note order and handed over by several
// threads in any order, joined in their order.
class OrderedReply {
 public:
  // The blocks of the reply are charged to `budget` when there is one.
  explicit OrderedReply(MemoryBudget* budget = nullptr) : blocks_(budget) {}

  // Hands over batch `index`'s text; `buffer` comes back empty, ready for
  // the next batch.
  void commit(std::size_t index, std::string& buffer);

  // The JSON array of the committed notes.
  ArrayReply take();

 private:
  std::string take_spare();

  std::mutex mutex_;
  std::size_t next_ = 0;
  std::map<std::size_t, std::string> waiting_;
  std::vector<std::string> spare_;
  ReplyBlocks blocks_;
};

}  // namespace ledrix::headless
