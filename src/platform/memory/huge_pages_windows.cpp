#include "platform/memory/huge_pages.h"

namespace marrowfen::memory {

// Large pages on Windows need a privilege ordinary users lack.
void advise_huge_pages(void*, std::size_t) {}

}  // namespace marrowfen::memory
