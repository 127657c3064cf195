#pragma once

// Large buffers that are filled once from start to end (a reply, a search's
// answer) cost one page fault per 4 KiB page as they are first written. On
// Linux, transparent huge pages cut that to one fault per 2 MiB where the
// system allows them for regions that ask ("madvise" mode); elsewhere this
// does nothing.

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace ledrix {

// Asks for huge pages in the whole 2 MiB pages within [data, data + size),
// memory not written yet. Only a hint: failure changes nothing.
inline void advise_huge_pages(const void* data, std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const std::uintptr_t last = (begin + size) & ~(HUGE_PAGE - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace ledrix
