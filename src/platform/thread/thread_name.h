#pragma once
// Names for threads, as debuggers and process viewers show them.

#include <string>

namespace marrowfen::threads {

// Names the calling thread. Linux keeps at most 15 bytes of a name: the longest
// prefix that fits is set there.
void set_current_thread_name(const std::string& name);

}  // namespace marrowfen::threads
