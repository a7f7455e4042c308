/*
 * Names threads through pthreads, cutting the name first because pthread_setname_np refuses one
 * that is too long instead of shortening it.
 */
#include <pthread.h>

#include "platform/thread/thread_name.h"

namespace marrowfen::threads {

void set_current_thread_name(const std::string& name) {
  // 15 bytes and a terminating NUL.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void set_thread_name(std::thread& thread, const std::string& name) {
  pthread_setname_np(thread.native_handle(), name.substr(0, 15).c_str());
}

}  // namespace marrowfen::threads
