#pragma once

// Large buffers that are filled once from start to end (a reply, a search's
// answer, a note read from standard input) cost one page fault per 4 KiB
// page as they are first written. On Linux, transparent huge pages cut that
// to one fault per 2 MiB where the system allows them for regions that ask
// ("madvise" mode), and where it does not, the pages of the next few MiB can
// still be faulted in by one call instead of one trap each (on a virtual
// machine each trap is an exit to the hypervisor). Elsewhere this does
// nothing.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <thread>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace ledrix {

namespace detail {

// The whole `unit`-aligned blocks within [data, data + size): begin and
// length, the length 0 when there is none.
inline std::pair<std::uintptr_t, std::size_t> aligned_within(const void* data, std::size_t size, std::uintptr_t unit) {
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + unit - 1) & ~(unit - 1);
  const std::uintptr_t last = (begin + size) & ~(unit - 1);
  return {first, last > first ? last - first : 0};
}

}  // namespace detail

// Asks for huge pages in the whole 2 MiB pages within [data, data + size),
// memory not written yet. Only a hint: failure changes nothing.
inline void advise_huge_pages(const void* data, std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const auto [first, length] = detail::aligned_within(data, size, std::uintptr_t{2} << 20);
  if (length > 0) (void)::madvise(reinterpret_cast<void*>(first), length, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

// Faults in, writable, the whole pages within [data, data + size) of memory
// about to be written. Only a hint: where the system cannot (an older kernel)
// the pages fault in as they are written.
inline void prefault_for_writing(void* data, std::size_t size) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  const auto [first, length] = detail::aligned_within(data, size, 4096);
  if (length > 0) (void)::madvise(reinterpret_cast<void*>(first), length, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)size;
#endif
}

// A second thread that faults in a large buffer from its far end, a few MiB
// at a time, while reads fill it from the start and fault in their own way
// ahead: on a virtual machine the faults of fresh memory are exits to the
// hypervisor, and two threads take them side by side. Faulting in never
// changes what the memory holds; the thread stops where the front has come
// and is always joined before the buffer can go.
class BackFaulter {
 public:
  BackFaulter() = default;
  BackFaulter(const BackFaulter&) = delete;
  BackFaulter& operator=(const BackFaulter&) = delete;
  ~BackFaulter() { stop(); }

  // Faults in [base + front, base + end) from its end, unless already busy
  // or no thread can be started.
  void start(char* base, std::size_t front, std::size_t end) {
    if (thread_.joinable()) return;
    front_.store(front, std::memory_order_relaxed);
    low_.store(end, std::memory_order_relaxed);
    stopping_.store(false, std::memory_order_relaxed);
    try {
      thread_ = std::thread([this, base] { run(base); });
    } catch (const std::exception&) {
      low_.store(static_cast<std::size_t>(-1), std::memory_order_relaxed);
    }
  }

  // Where the front has faulted to; the thread goes no lower.
  void front_at(std::size_t front) { front_.store(front, std::memory_order_relaxed); }

  // From here on the buffer is faulted in (or being faulted) by the thread.
  std::size_t low() const { return low_.load(std::memory_order_relaxed); }

  void stop() {
    stopping_.store(true, std::memory_order_relaxed);
    if (thread_.joinable()) thread_.join();
    low_.store(static_cast<std::size_t>(-1), std::memory_order_relaxed);
  }

 private:
  static constexpr std::size_t STEP = std::size_t{4} << 20;

  void run(char* base) {
    std::size_t low = low_.load(std::memory_order_relaxed);
    while (!stopping_.load(std::memory_order_relaxed)) {
      const std::size_t front = front_.load(std::memory_order_relaxed);
      if (low <= front + STEP) break;
      const std::size_t from = std::max(low - STEP, front + STEP);
      low_.store(from, std::memory_order_relaxed);
      prefault_for_writing(base + from, low - from);
      low = from;
    }
  }

  std::atomic<std::size_t> front_{0};
  std::atomic<std::size_t> low_{static_cast<std::size_t>(-1)};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Hands out the room at the end of a string that successive reads fill, so
// a large text is read in place: no copy through a read buffer, and no move
// while it grows as long as it was reserved large enough. Each room is
// zero-filled first (the string's own rule), at most `most` bytes at a time
// so that the zeroed piece is still in the cache when the read writes it;
// once the string is large, the pages ahead are faulted in a few MiB at a
// time.
class ReadRoom {
 public:
  // `known_size`: the capacity reserved is what will be read (a regular
  // file's size), so a large one may be faulted in from both ends at once;
  // otherwise pages are faulted in only a little ahead of the bytes that
  // came.
  ReadRoom(std::string& text, std::size_t most, bool known_size = false)
      : text_(text), most_(std::max<std::size_t>(most, 1)), known_size_(known_size) {}
  ReadRoom(const ReadRoom&) = delete;
  ReadRoom& operator=(const ReadRoom&) = delete;

  // Room for the next read, at most `limit` bytes (at least one); the string
  // grows by doubling when its capacity is used up. The string's size
  // includes the room until `keep` is called.
  std::span<char> next(std::size_t limit = static_cast<std::size_t>(-1)) {
    const std::size_t old = text_.size();
    const std::size_t spare = text_.capacity() - old;
    // The string is about to move: the old buffer is left alone first.
    if (spare == 0) back_.stop();
    const std::size_t size = std::max<std::size_t>(std::min({spare > 0 ? spare : most_, most_, limit}), 1);
    text_.resize(old + size);
    if (text_.data() != base_) {
      // A new buffer: what was copied into it is faulted in already.
      base_ = text_.data();
      faulted_ = old;
      if (text_.capacity() >= PREFAULT_FROM) advise_huge_pages(base_ + old, text_.capacity() - old);
      if (known_size_ && text_.capacity() - old >= BACK_FROM) back_.start(base_, old, text_.capacity());
    }
    if (text_.capacity() >= PREFAULT_FROM && text_.size() > faulted_ && faulted_ < back_.low()) {
      const std::size_t end = std::min(
          {text_.capacity(), std::max(text_.size(), faulted_ + PREFAULT_STEP), std::max(text_.size(), back_.low())});
      prefault_for_writing(base_ + faulted_, end - faulted_);
      faulted_ = end;
      back_.front_at(faulted_);
    }
    return {text_.data() + old, size};
  }

  // Keeps the first `n` bytes of the room `next` handed out last.
  void keep(std::span<char> room, std::size_t n) {
    text_.resize(static_cast<std::size_t>(room.data() - text_.data()) + std::min(n, room.size()));
  }

 private:
  static constexpr std::size_t PREFAULT_FROM = std::size_t{1} << 20;
  static constexpr std::size_t PREFAULT_STEP = std::size_t{4} << 20;
  // Room from which a second thread faults in from the far end.
  static constexpr std::size_t BACK_FROM = std::size_t{16} << 20;

  std::string& text_;
  std::size_t most_;
  bool known_size_;
  char* base_ = nullptr;
  std::size_t faulted_ = 0;  // bytes from the start known to be faulted in
  BackFaulter back_;         // declared last: joined before anything else goes
};

}  // namespace ledrix
