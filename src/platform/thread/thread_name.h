#pragma once
// Names for threads, as debuggers and process viewers show them.

#include <string>
#include <thread>

namespace marrowfen::threads {

// Names the calling thread. Linux keeps at most 15 bytes of a name: the longest
// prefix that fits is set there.
void set_current_thread_name(const std::string& name);

// Names `thread` from the thread that started it, so that the name is in place
// before the starter goes on.
void set_thread_name(std::thread& thread, const std::string& name);

}  // namespace marrowfen::threads
