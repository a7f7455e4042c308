#pragma once
// A settable flag that threads can wait on with a time-out, and the clock seam
// that lets tests run timing rules in milliseconds.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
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

// Wall-clock time in seconds since the epoch, as a floating-point value.
inline double wall_time() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Time and waits as the agent sees them. The real one reads the wall clock and
// waits on the event; tests substitute a scaled or scripted one.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual double now() const { return wall_time(); }
  // Waits on `stop` for `seconds`; returns whether it is set.
  virtual bool wait(Event& stop, double seconds) { return stop.wait(seconds); }
};

inline std::shared_ptr<Clock> system_clock() {
  static auto clock = std::make_shared<Clock>();
  return clock;
}

}  // namespace marrowfen
