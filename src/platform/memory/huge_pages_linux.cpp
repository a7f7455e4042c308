#include <sys/mman.h>

#include <cstdint>

#include "platform/memory/huge_pages.h"

namespace marrowfen::memory {

void advise_huge_pages(void* data, std::size_t size) {
  constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
  if (size < 4 * HUGE_PAGE) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const auto end = begin + size;
  const auto first = (begin + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const auto last = end & ~(HUGE_PAGE - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace marrowfen::memory
