#include "headless/text_arena.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <new>
#include <optional>
#include <utility>

#include "ledrix_lib/huge_pages.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace ledrix::headless {
namespace {

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
constexpr std::size_t SMALLEST_BLOCK = std::size_t{16} << 10;
constexpr std::size_t REGION_MOST = std::size_t{256} << 20;

std::size_t page_bytes() {
  static const std::size_t page = [] {
    const long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t>(size) : std::size_t{4096};
  }();
  return page;
}

std::size_t round_up(std::size_t n, std::size_t unit) { return (n + unit - 1) / unit * unit; }

// Under AddressSanitizer, the bytes of a block outside its rooms may not be
// touched: texts lie side by side, so a read past the end of one would
// otherwise read the next.
void poison(const char* at, std::size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_POISON_MEMORY_REGION(at, size);
#else
  (void)at;
  (void)size;
#endif
}
void unpoison(const char* at, std::size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(at, size);
#else
  (void)at;
  (void)size;
#endif
}

// Maps `size` bytes of fresh memory, aligned to `align` (a power of two, at
// least a page): null when the system gives none.
char* map_memory(std::size_t size, std::size_t align) {
  const std::size_t extra = align > page_bytes() ? align : 0;
  void* at = ::mmap(nullptr, size + extra, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) return nullptr;
  auto* base = static_cast<char*>(at);
  if (extra == 0) return base;
  const auto start = reinterpret_cast<std::uintptr_t>(base);
  auto* aligned = reinterpret_cast<char*>((start + align - 1) & ~(std::uintptr_t{align} - 1));
  if (aligned > base) ::munmap(base, static_cast<std::size_t>(aligned - base));
  char* const end = base + size + extra;
  if (end > aligned + size) ::munmap(aligned + size, static_cast<std::size_t>(end - (aligned + size)));
  return aligned;
}

// The index of the lane of the calling thread.
std::size_t lane_of_thread(std::size_t lanes) {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine % lanes;
}

}  // namespace

bool Budget::take(std::uint64_t bytes) {
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ || used > limit_ - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

// A stretch of address space mapped at once that blocks take their places
// in, so that filling the cache maps memory a few times and not once a
// block (each mapping waits for every page fault under way in the process).
// A block that goes gives its pages back to the system and its place to the
// next block; the stretch goes when the arena and its last block do.
class ArenaRegion {
 public:
  ArenaRegion(char* base, std::size_t size, std::size_t block) : base_(base), size_(size), block_(block) {}
  ~ArenaRegion() { ::munmap(base_, size_); }
  ArenaRegion(const ArenaRegion&) = delete;
  ArenaRegion& operator=(const ArenaRegion&) = delete;

  // A free place for a block, or null when every one is taken.
  char* take_place() {
    const std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      char* place = free_.back();
      free_.pop_back();
      return place;
    }
    if (size_ - next_ < block_) return nullptr;
    char* place = base_ + next_;
    next_ += block_;
    return place;
  }

  void give_back_place(char* place) {
    (void)::madvise(place, block_, MADV_DONTNEED);
    const std::lock_guard lock(mutex_);
    try {
      free_.push_back(place);
    } catch (const std::bad_alloc&) {
      // The place stays unused; its pages went back already.
    }
  }

 private:
  char* const base_;
  const std::size_t size_;
  const std::size_t block_;
  std::mutex mutex_;
  std::size_t next_ = 0;     // guarded by mutex_
  std::vector<char*> free_;  // guarded by mutex_
};

// One block of memory that rooms are cut from, front to back. It counts the
// live rooms that touch each of its pages, and gives a page back to the
// system once none does and no later room can (it lies before the front).
class ArenaBlock {
 public:
  // A block at a place of `region`, or (without one) over a mapping of its
  // own for a single room.
  ArenaBlock(char* base, std::size_t size, std::shared_ptr<Budget> budget, std::shared_ptr<ArenaRegion> region,
             bool huge)
      : base_(base),
        size_(size),
        budget_(std::move(budget)),
        region_(std::move(region)),
        single_(!region_),
        huge_(huge) {
    if (!single_) live_in_page_.assign(size / page_bytes(), 0);
    poison(base_, size_);
  }
  ~ArenaBlock() {
    unpoison(base_, size_);
    if (region_) {
      region_->give_back_place(base_);
    } else {
      ::munmap(base_, size_);
    }
    budget_->give_back(tail_);
  }
  ArenaBlock(const ArenaBlock&) = delete;
  ArenaBlock& operator=(const ArenaBlock&) = delete;

  char* base() const { return base_; }

  // The offset of a room of `size` bytes cut from the front, or nothing when
  // the rest of the block is too small.
  std::optional<std::size_t> cut(std::size_t size) {
    const std::lock_guard lock(mutex_);
    if (retired_ || size > size_ - front_) return std::nullopt;
    const std::size_t offset = front_;
    front_ += size;
    unpoison(base_ + offset, size);
    ++live_;
    if (!single_) {
      for (std::size_t page = offset / page_bytes(); page <= (front_ - 1) / page_bytes(); ++page) ++live_in_page_[page];
    }
    return offset;
  }

  // The block takes no more rooms. The rest of a block in huge pages past
  // its last room stays mapped (giving back part of a huge page breaks it
  // up, and a huge page broken up makes every later search of its texts
  // slower on some virtual machines) and counts against the budget until the
  // block goes; the rest of another goes back to the system.
  void retire() {
    const std::lock_guard lock(mutex_);
    retired_ = true;
    if (live_ == 0 || single_) return;
    // Where the budget has no room for it, the rest goes back after all.
    if (huge_ && budget_->take(size_ - front_)) {
      tail_ = size_ - front_;
    } else {
      release_free_pages(front_ / page_bytes(), live_in_page_.size());
    }
  }

  // Gives back the room at `offset`, `size` bytes (`room` of them cut).
  void give_back(std::size_t offset, std::size_t room, std::size_t size) {
    budget_->give_back(size);
    const std::lock_guard lock(mutex_);
    poison(base_ + offset, room);
    --live_;
    // The last room of a retired block: the whole mapping goes with it.
    if (single_ || (retired_ && live_ == 0)) return;
    const std::size_t first = offset / page_bytes();
    const std::size_t last = (offset + room - 1) / page_bytes();
    for (std::size_t page = first; page <= last; ++page) --live_in_page_[page];
    // The page at the front may still take rooms while the block is filled,
    // and the rest of a retired block stays.
    const std::size_t free_below = front_ / page_bytes();
    release_free_pages(first, std::min(last + 1, free_below));
  }

 private:
  // Gives back each run of pages within [first, end) that no live room
  // touches (guarded by mutex_).
  void release_free_pages(std::size_t first, std::size_t end) {
    std::size_t page = first;
    while (page < end) {
      if (live_in_page_[page] != 0) {
        ++page;
        continue;
      }
      const std::size_t run = page;
      while (page < end && live_in_page_[page] == 0) ++page;
      (void)::madvise(base_ + run * page_bytes(), (page - run) * page_bytes(), MADV_DONTNEED);
    }
  }

  char* const base_;
  const std::size_t size_;
  const std::shared_ptr<Budget> budget_;
  const std::shared_ptr<ArenaRegion> region_;  // null for a mapping of its own
  const bool single_;                          // a mapping for one room only
  const bool huge_;                            // in huge pages
  std::mutex mutex_;
  std::size_t front_ = 0;                    // guarded by mutex_
  std::size_t live_ = 0;                     // rooms not given back, guarded by mutex_
  bool retired_ = false;                     // guarded by mutex_
  std::size_t tail_ = 0;                     // the rest counted since the block retired, guarded by mutex_
  std::vector<std::uint32_t> live_in_page_;  // guarded by mutex_
};

ArenaText& ArenaText::operator=(ArenaText&& other) noexcept {
  if (this != &other) {
    release();
    block_ = std::move(other.block_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    offset_ = std::exchange(other.offset_, 0);
  }
  return *this;
}

void ArenaText::release() {
  if (!block_) return;
  block_->give_back(offset_, std::max<std::size_t>(size_, 1), size_);
  block_.reset();
  data_ = nullptr;
  size_ = 0;
}

TextArena::TextArena(std::shared_ptr<Budget> budget)
    : budget_(std::move(budget)),
      // Sixteen blocks or more fit the budget, so that the blocks being
      // filled hold little of it.
      block_bytes_(std::clamp<std::size_t>(std::bit_floor(std::max<std::uint64_t>(budget_->limit() / 16, 1)),
                                           std::max(SMALLEST_BLOCK, page_bytes()), HUGE_PAGE)),
      huge_(block_bytes_ == HUGE_PAGE),
      // The budget's size in whole blocks, sixteen at least and no more than
      // 256 MiB: address space only, until blocks are filled.
      region_bytes_(round_up(std::clamp<std::uint64_t>(budget_->limit(), block_bytes_ * 16,
                                                       std::max<std::size_t>(block_bytes_ * 16, REGION_MOST)),
                             block_bytes_)),
      lanes_(LANES) {}

TextArena::~TextArena() {
  // The blocks being filled take no more rooms; the texts in them live on.
  for (Lane& lane : lanes_) {
    const std::lock_guard lock(lane.mutex);
    if (lane.block) lane.block->retire();
  }
}

namespace {

// A block over the fresh mapping `base` of its own; null (and the mapping
// undone) when there is no memory for it.
std::shared_ptr<ArenaBlock> make_single(char* base, std::size_t size, const std::shared_ptr<Budget>& budget) {
  try {
    return std::make_shared<ArenaBlock>(base, size, budget, nullptr, false);
  } catch (const std::bad_alloc&) {
    ::munmap(base, size);
    return nullptr;
  }
}

}  // namespace

ArenaText TextArena::take(std::size_t size) {
  if (!budget_->take(size)) return {};
  const std::size_t room = std::max<std::size_t>(size, 1);
  ArenaText text = room > block_bytes_ / 8 ? take_own(room) : take_shared(room);
  if (!text) {
    budget_->give_back(size);
    return {};
  }
  text.size_ = size;
  return text;
}

ArenaText TextArena::take_own(std::size_t room) {
  const std::size_t mapped = round_up(room, page_bytes());
  char* base = map_memory(mapped, page_bytes());
  if (base == nullptr) return {};
  if (mapped >= HUGE_PAGE) advise_huge_pages(base, mapped);
  ArenaText text;
  text.block_ = make_single(base, mapped, budget_);
  if (!text.block_) return {};
  text.block_->cut(room);
  text.data_ = base;
  return text;
}

std::shared_ptr<ArenaBlock> TextArena::new_block() {
  const std::lock_guard lock(regions_mutex_);
  try {
    char* place = nullptr;
    std::shared_ptr<ArenaRegion> region;
    for (const auto& r : regions_) {
      if ((place = r->take_place()) != nullptr) {
        region = r;
        break;
      }
    }
    if (!region) {
      char* base = map_memory(region_bytes_, huge_ ? HUGE_PAGE : page_bytes());
      if (base == nullptr) return nullptr;
      if (huge_) advise_huge_pages(base, region_bytes_);
      try {
        region = std::make_shared<ArenaRegion>(base, region_bytes_, block_bytes_);
      } catch (const std::bad_alloc&) {
        ::munmap(base, region_bytes_);
        return nullptr;
      }
      regions_.push_back(region);
      place = region->take_place();
    }
    return std::make_shared<ArenaBlock>(place, block_bytes_, budget_, std::move(region), huge_);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

ArenaText TextArena::take_shared(std::size_t room) {
  Lane& lane = lanes_[lane_of_thread(LANES)];
  const std::lock_guard lock(lane.mutex);
  std::optional<std::size_t> offset = lane.block ? lane.block->cut(room) : std::nullopt;
  if (!offset) {
    auto block = new_block();
    if (!block) return {};
    if (lane.block) lane.block->retire();
    lane.block = std::move(block);
    offset = lane.block->cut(room);
  }
  ArenaText text;
  text.block_ = lane.block;
  text.offset_ = *offset;
  text.data_ = lane.block->base() + *offset;
  return text;
}

}  // namespace ledrix::headless
