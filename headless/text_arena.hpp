#pragma once

// Storage for the note texts the cache keeps: large blocks of memory, cut
// from a few large mappings, each text read straight into its room in one,
// so that filling the cache costs about what reading the files costs. A
// fresh block is zeroed by the kernel as it is first touched (in 2 MiB pages
// where the system allows them); nothing else fills a text's room before
// its read, and no text costs a heap allocation of its own.
//
// A text's room is handed out once, from the front of the block its thread
// is filling (a text larger than an eighth of a block gets a mapping of its
// own). A room given back is not handed out again: the whole pages before
// the block's front that no live text touches any more go back to the
// system at once, and a block goes (its place is reused) when its last text
// does. Rooms stay valid while any `ArenaText` holds them, whatever happens
// to the arena or the cache.
//
// Budget: the bytes of the live texts count against a `Budget`, the same one
// that the cache counts its notes and listings against, from the moment a
// room is taken until the last holder of its text lets it go, and so does
// the unfilled rest of a block in huge pages that takes no more rooms, until
// the block goes (when the budget has no room for it, it goes back to the
// system instead, as the rest of other blocks does). What the blocks hold
// beyond that is the unfilled rest of the block each thread is filling (at
// most one a lane), and parts of pages shared with a live text.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

namespace ledrix::headless {

// A number of bytes that whatever counts against it may hold at once.
class Budget {
 public:
  explicit Budget(std::uint64_t limit) : limit_(limit) {}

  // Takes `bytes`, when they fit.
  bool take(std::uint64_t bytes);
  void give_back(std::uint64_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }
  // True when `bytes` more would fit now.
  bool fits(std::uint64_t bytes) const { return used() + bytes <= limit_; }

  std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }
  std::uint64_t limit() const { return limit_; }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
};

class ArenaBlock;
class ArenaRegion;

// One text's room in the arena: writable until it is shared, then read only.
// Moving it moves the room; destroying it gives the room back.
class ArenaText {
 public:
  ArenaText() = default;
  ArenaText(ArenaText&& other) noexcept { *this = std::move(other); }
  ArenaText& operator=(ArenaText&& other) noexcept;
  ArenaText(const ArenaText&) = delete;
  ArenaText& operator=(const ArenaText&) = delete;
  ~ArenaText() { release(); }

  // False for an empty room (none could be taken).
  explicit operator bool() const { return block_ != nullptr; }
  std::span<char> room() const { return {data_, size_}; }
  std::string_view view() const { return {data_, size_}; }

 private:
  friend class TextArena;
  void release();

  std::shared_ptr<ArenaBlock> block_;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t offset_ = 0;  // within the block
};

class TextArena {
 public:
  // Texts count against `budget`; the size of the blocks follows its limit
  // (2 MiB blocks, in huge pages, from a limit of 32 MiB on).
  explicit TextArena(std::shared_ptr<Budget> budget);
  ~TextArena();
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;

  // A room of `size` bytes (at least one), its bytes not yet written; empty
  // when the budget cannot take them or the system gives no memory.
  ArenaText take(std::size_t size);

  // The size of the blocks texts share; larger texts get mappings of their
  // own from an eighth of it on.
  std::size_t block_bytes() const { return block_bytes_; }

 private:
  // Each thread fills the block of one lane, so that threads filling the
  // cache side by side rarely wait for one another.
  struct Lane {
    std::mutex mutex;
    std::shared_ptr<ArenaBlock> block;  // guarded by mutex
  };
  static constexpr std::size_t LANES = 8;

  // A room of a mapping of its own, or one cut from the block of the
  // calling thread's lane; the budget is taken already.
  ArenaText take_own(std::size_t room);
  ArenaText take_shared(std::size_t room);
  // A fresh block at a free place of a region (a new region when there is
  // none); null when the system gives no memory.
  std::shared_ptr<ArenaBlock> new_block();

  std::shared_ptr<Budget> budget_;
  std::size_t block_bytes_;
  bool huge_;
  std::size_t region_bytes_;
  std::vector<Lane> lanes_;
  std::mutex regions_mutex_;
  std::vector<std::shared_ptr<ArenaRegion>> regions_;  // guarded by regions_mutex_
};

}  // namespace ledrix::headless
