#pragma once
// Hints to the system about large blocks of memory.

#include <cstddef>

namespace marrowfen::memory {

// A large block about to be filled front to back: its first touch costs a page
// fault per page; on Linux, huge pages cut those faults by a factor of 512.
// Elsewhere, and for small blocks, nothing is done.
void advise_huge_pages(void* data, std::size_t size);

}  // namespace marrowfen::memory
