#pragma once
// The service manager's watchdog, fed only while the agent's loop keeps within
// its own bounds: each sign of life of the loop says within how many seconds
// the next one is due (client::RunnerEvents::progress), and the watchdog pings
// the manager every `period` seconds until that time is up. A loop that hangs
// lets it run out, the pings stop, and the manager restarts the service one
// watchdog interval later; a healthy loop, however long a step within its
// bounds takes, never does.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/sync/clock.h"
#include "platform/sync/stop.h"

namespace marrowfen::service {

class ProgressWatchdog {
 public:
  // `clock` should be a steady one: a correction of the wall clock must
  // neither end nor stretch the bound.
  ProgressWatchdog(std::function<void()> ping, double period, std::shared_ptr<Clock> clock);
  ~ProgressWatchdog();
  ProgressWatchdog(const ProgressWatchdog&) = delete;
  ProgressWatchdog& operator=(const ProgressWatchdog&) = delete;

  // The loop is alive; its next sign of life is due within `seconds`. Pings
  // at once. Callable from any thread.
  void progress(double seconds);
  // Pings on a thread of its own until stop().
  void start();
  // Ends the pinging and waits for its thread.
  void stop();
  // The pinging itself, until stop(): what start() runs on its thread.
  void run();

 private:
  bool _due() const;

  std::function<void()> _ping;
  double _period;
  std::shared_ptr<Clock> _clock;
  mutable std::mutex _mutex;
  std::optional<double> _deadline;   // none before the first sign of life
  StopSource _stop;   // of the pinging
  std::thread _thread;
};

}  // namespace marrowfen::service
