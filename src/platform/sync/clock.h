#pragma once
// The clock seam: time and waits as the agent and discovery see them, so tests
// run timing rules in milliseconds with a clock of their own.

#include <chrono>
#include <memory>

#include "platform/sync/stop.h"

namespace marrowfen {

// Wall-clock time in seconds since the epoch, as a floating-point value.
inline double wall_time() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Time and waits as the agent sees them. The real one reads the wall clock and
// waits on the stop; tests substitute a scaled or scripted one.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual double now() const { return wall_time(); }
  // Waits up to `seconds` for `stop`, which the caller owns; returns whether it
  // has come.
  virtual bool wait(StopSource& stop, double seconds) { return stop.wait(seconds); }
};

inline std::shared_ptr<Clock> system_clock() {
  static auto clock = std::make_shared<Clock>();
  return clock;
}

}  // namespace marrowfen
