#pragma once
// A virtual clock for the timing rules of the agent and of discovery: time is
// what the test says, so a 30-second back-off passes in microseconds.
//
//   Waits::Advance  a wait returns at once and moves the time on by its length
//                   (unless the stop has come); once the time reaches `limit`,
//                   the clock asks for the stop itself.
//   Waits::Hold     time moves only by set(); a wait blocks on the stop for at
//                   most 20 ms of real time, so other threads get to run, and
//                   returns whether the stop has come.
//
// Both record the length of every wait. Safe from any thread.

#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/sync/clock.h"

namespace marrowfen::testing {

class VirtualClock : public Clock {
 public:
  enum class Waits { Advance, Hold };
  static constexpr double START = 1'000'000.0;

  struct Options {
    double start = START;
    Waits waits = Waits::Advance;
    double limit = 1e18;  // Advance only
  };

  VirtualClock() : VirtualClock(Options{}) {}
  explicit VirtualClock(Options options) : _mode(options.waits), _now(options.start), _limit(options.limit) {}

  double now() const override {
    std::lock_guard lock(_mutex);
    return _now;
  }

  bool wait(StopSource& stop, double seconds) override {
    if (_mode == Waits::Hold) {
      record(seconds);
      return stop.wait(std::min(seconds, 0.02));
    }
    if (stop.stop_requested()) return true;
    const double reached = record(seconds, seconds);
    if (on_wait) on_wait(seconds);
    if (reached >= limit()) stop.request_stop();
    return stop.stop_requested();
  }

  void set(double now) {
    std::lock_guard lock(_mutex);
    _now = now;
  }
  void set_limit(double limit) {
    std::lock_guard lock(_mutex);
    _limit = limit;
  }
  // The length of every wait asked for, in order.
  std::vector<double> waits() const {
    std::lock_guard lock(_mutex);
    return _waits;
  }
  int wait_count() const {
    std::lock_guard lock(_mutex);
    return static_cast<int>(_waits.size());
  }

  // Called after each Advance wait with its length (not under the clock's lock).
  std::function<void(double)> on_wait;

 private:
  double record(double seconds, double advance = 0) {
    std::lock_guard lock(_mutex);
    _waits.push_back(seconds);
    _now += advance;
    return _now;
  }
  double limit() const {
    std::lock_guard lock(_mutex);
    return _limit;
  }

  const Waits _mode;
  mutable std::mutex _mutex;
  double _now;
  double _limit;
  std::vector<double> _waits;
};

}  // namespace marrowfen::testing
