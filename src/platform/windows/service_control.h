#pragma once
// One run of a service under the Windows service control manager: the status
// reports it makes (start pending, running, stop pending with a wait hint and
// a checkpoint renewed every second, stopped with its exit codes), the control
// handler that turns the manager's stop, shutdown and pre-shutdown into the
// run's stop, and the watchdog that ends a process whose work has shown no
// sign of life in time, so that the manager's recovery restarts it. Declared
// here so that tests can play the manager: call the handler with each control
// code and record the reports. Included only by the Windows files of the
// platform layer and their tests.

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/sync/stop.h"

namespace marrowfen::windows {

// What the session tells the manager: SetServiceStatus with the dispatcher's
// handle, or a test's recorder.
using StatusReporter = std::function<void(const SERVICE_STATUS& status)>;

// Until the work is ready, and while it stops, a report comes every
// CHECKPOINT_INTERVAL with the next checkpoint; each promises the next within
// its wait hint.
inline constexpr DWORD CHECKPOINT_INTERVAL_MS = 1000;
inline constexpr DWORD START_WAIT_HINT_MS = 5000;
inline constexpr DWORD STOP_WAIT_HINT_MS = 5000;
// A stop that has not ended the work after this long ends the process: the
// manager (and the machine's shutdown) does not wait for ever.
inline constexpr DWORD STOP_LIMIT_MS = 30000;
// Without a watchdog ping for this long, the work is taken to hang.
inline constexpr std::chrono::seconds WATCHDOG_INTERVAL{120};
// The service-specific exit codes (dwServiceSpecificExitCode, with
// ERROR_SERVICE_SPECIFIC_ERROR): the work ended on a failure; it did not stop
// within STOP_LIMIT_MS; its watchdog found it hanging.
inline constexpr DWORD EXIT_FAILED = 1;
inline constexpr DWORD EXIT_STOP_TOO_LONG = 2;
inline constexpr DWORD EXIT_HANGING = 3;

struct SessionTiming {
  DWORD checkpoint_interval_ms = CHECKPOINT_INTERVAL_MS;
  DWORD stop_limit_ms = STOP_LIMIT_MS;
  std::chrono::milliseconds watchdog_interval = WATCHDOG_INTERVAL;
};

class ServiceSession {
 public:
  // What ends the process when the work outlives its stop or hangs: told the
  // service-specific code, after the last report. The default reports
  // nothing more and ends the process at once with that code (a crash, to the
  // manager, whose recovery restarts the service).
  using Ending = std::function<void(DWORD code)>;

  // Reports SERVICE_START_PENDING at once.
  explicit ServiceSession(StatusReporter report, SessionTiming timing = {}, Ending ending = nullptr);
  // Ends the checkpoints; a session not yet stopped reports nothing more.
  ~ServiceSession();
  ServiceSession(const ServiceSession&) = delete;
  ServiceSession& operator=(const ServiceSession&) = delete;

  // The work's stop: set by the manager's stop, shutdown and pre-shutdown.
  StopToken stop_token() const { return _stop.token(); }

  // The control handler's part: SERVICE_CONTROL_STOP, _SHUTDOWN and
  // _PRESHUTDOWN report SERVICE_STOP_PENDING and then ask for the stop (once);
  // _INTERROGATE reports the current status again. Returns NO_ERROR, or
  // ERROR_CALL_NOT_IMPLEMENTED for a control it does not take.
  DWORD control(DWORD code);
  // The work is ready: SERVICE_RUNNING, accepting stop, shutdown and
  // pre-shutdown (a stop that came first wins).
  void running();
  // The work stops on its own account (a failure): SERVICE_STOP_PENDING.
  void stopping();
  // The work has ended: SERVICE_STOPPED with NO_ERROR, or with
  // ERROR_SERVICE_SPECIFIC_ERROR and `specific_code` when that is not 0.
  // The last report; the session's thread has ended before it.
  void stopped(DWORD specific_code);
  // One ping of the watchdog, which watches from the first ping on.
  void ping();

 private:
  void _report_locked();
  void _tick();
  void _end_locked(std::unique_lock<std::mutex>& lock, DWORD code);

  StatusReporter _report;
  SessionTiming _timing;
  Ending _ending;
  StopSource _stop;
  std::mutex _mutex;
  std::condition_variable _wake;
  SERVICE_STATUS _status{};
  bool _finished = false;
  std::chrono::steady_clock::time_point _stop_asked{};
  std::chrono::steady_clock::time_point _last_ping{};
  bool _pinged = false;
  std::thread _ticker;
};

// The HandlerEx of RegisterServiceCtrlHandlerExW; `context` is the
// ServiceSession.
DWORD WINAPI service_control_handler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);

}  // namespace marrowfen::windows
