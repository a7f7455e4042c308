#pragma once
// A settable flag that threads can wait on with a time-out.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace marrowfen {

class Event {
 public:
  void set() {
    { std::lock_guard lock(_mutex); _flag = true; }
    _cv.notify_all();
  }
  void clear() { std::lock_guard lock(_mutex); _flag = false; }
  bool is_set() const { std::lock_guard lock(_mutex); return _flag; }
  // Waits up to `seconds` for the event; returns whether it is set.
  bool wait(double seconds) {
    std::unique_lock lock(_mutex);
    if (seconds <= 0) return _flag;
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    return _cv.wait_until(lock, deadline, [this] { return _flag; });
  }
  void wait() { std::unique_lock lock(_mutex); _cv.wait(lock, [this] { return _flag; }); }

 private:
  mutable std::mutex _mutex;
  std::condition_variable _cv;
  bool _flag = false;
};

}  // namespace marrowfen
