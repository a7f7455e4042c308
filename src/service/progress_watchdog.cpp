/*
 * Repeats a ping from a second thread while the deadline set by the latest progress() call holds;
 * the mutex guards that deadline, which both threads use.
 */
#include "service/progress_watchdog.h"

#include <utility>

namespace marrowfen::service {

ProgressWatchdog::ProgressWatchdog(std::function<void()> ping, double period, std::shared_ptr<Clock> clock)
    : _ping(std::move(ping)), _period(period), _clock(std::move(clock)) {}

ProgressWatchdog::~ProgressWatchdog() { stop(); }

void ProgressWatchdog::progress(double seconds) {
  {
    std::lock_guard lock(_mutex);
    _deadline = _clock->now() + seconds;
  }
  // Called with the lock released, so a slow ping does not hold up _due().
  _ping();
}

void ProgressWatchdog::start() {
  if (_thread.joinable()) return;
  _thread = std::thread([this] { run(); });
}

void ProgressWatchdog::stop() {
  _stop.request_stop();
  // A thread cannot join itself, so a stop() from within the ping only requests the end.
  if (_thread.joinable() && _thread.get_id() != std::this_thread::get_id()) _thread.join();
}

void ProgressWatchdog::run() {
  while (!_stop.stop_requested()) {
    if (_due()) _ping();
    if (_clock->wait(_stop, _period)) return;
  }
}

bool ProgressWatchdog::_due() const {
  std::lock_guard lock(_mutex);
  return _deadline && _clock->now() <= *_deadline;
}

}  // namespace marrowfen::service
