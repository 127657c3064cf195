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
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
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

// Hands out the room at the end of a string that successive reads fill, so
// a large text is read in place: no copy through a read buffer, and no move
// while it grows as long as it was reserved large enough. Each room is
// zero-filled first (the string's own rule), at most `most` bytes at a time
// so that the zeroed piece is still in the cache when the read writes it;
// once the string is large, the pages ahead are faulted in a few MiB at a
// time.
class ReadRoom {
 public:
  ReadRoom(std::string& text, std::size_t most) : text_(text), most_(std::max<std::size_t>(most, 1)) {}
  ReadRoom(const ReadRoom&) = delete;
  ReadRoom& operator=(const ReadRoom&) = delete;

  // Room for the next read, at most `limit` bytes (at least one); the string
  // grows by doubling when its capacity is used up. The string's size
  // includes the room until `keep` is called.
  std::span<char> next(std::size_t limit = static_cast<std::size_t>(-1)) {
    const std::size_t old = text_.size();
    const std::size_t spare = text_.capacity() - old;
    const std::size_t size = std::max<std::size_t>(std::min({spare > 0 ? spare : most_, most_, limit}), 1);
    text_.resize(old + size);
    if (text_.data() != base_) {
      // A new buffer: what was copied into it is faulted in already.
      base_ = text_.data();
      faulted_ = old;
      if (text_.capacity() >= PREFAULT_FROM) advise_huge_pages(base_ + old, text_.capacity() - old);
    }
    if (text_.capacity() >= PREFAULT_FROM && text_.size() > faulted_) {
      const std::size_t end = std::min(text_.capacity(), std::max(text_.size(), faulted_ + PREFAULT_STEP));
      prefault_for_writing(base_ + faulted_, end - faulted_);
      faulted_ = end;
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

  std::string& text_;
  std::size_t most_;
  char* base_ = nullptr;
  std::size_t faulted_ = 0;  // bytes from the start known to be faulted in
};

}  // namespace ledrix
