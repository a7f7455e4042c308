// The running service under the Windows service control manager: its
// dispatcher, one ServiceSession for the run (status reports, the control
// handler, the watchdog), and the Application event log.

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "platform/service_manager/service_manager.h"
#include "platform/windows/service_control.h"
#include "platform/windows/utf16.h"

namespace marrowfen {

namespace windows {

namespace {

using Clock = std::chrono::steady_clock;

// The states in which the manager waits for progress; _tick raises the checkpoint only in these.
bool pending(DWORD state) { return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING; }

// The default end of a process whose work outlived its stop or hangs.
[[noreturn]] void end_process(DWORD code) {
  ::TerminateProcess(::GetCurrentProcess(), code);
  // Reached only if the call above returns; it keeps the promise of [[noreturn]].
  std::_Exit(static_cast<int>(code));
}

}  // namespace

// Begins in the start-pending state, reports it at once and starts the ticker. The thread comes
// last, so it finds the status filled in and the ending set.
ServiceSession::ServiceSession(StatusReporter report, SessionTiming timing, Ending ending)
    : _report(std::move(report)), _timing(timing), _ending(std::move(ending)) {
  if (!_ending) _ending = [](DWORD code) { end_process(code); };
  _status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  _status.dwCurrentState = SERVICE_START_PENDING;
  // A stop that comes while the work starts is honoured too: the work then
  // starts nothing.
  _status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN;
  _status.dwWin32ExitCode = NO_ERROR;
  _status.dwCheckPoint = 1;
  _status.dwWaitHint = START_WAIT_HINT_MS;
  {
    std::lock_guard lock(_mutex);
    _report_locked();
  }
  _ticker = std::thread([this] { _tick(); });
}

// Ends the ticker without reporting anything. After stopped() the thread is already joined; this
// matters when the session is left early, as when the control handler cannot be registered.
ServiceSession::~ServiceSession() {
  {
    std::lock_guard lock(_mutex);
    _finished = true;
  }
  _wake.notify_all();
  if (_ticker.joinable()) _ticker.join();
}

// Called with _mutex held, so reports go out in the order of the state changes. The reporter must
// not call back into the session: the mutex is not recursive.
void ServiceSession::_report_locked() {
  if (_report) _report(_status);
}

// Answers the manager's controls, and also the command's own stop, which service_main sends
// through here.
DWORD ServiceSession::control(DWORD code) {
  switch (code) {
    case SERVICE_CONTROL_INTERROGATE: {
      std::lock_guard lock(_mutex);
      _report_locked();
      return NO_ERROR;
    }
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN: {
      {
        std::lock_guard lock(_mutex);
        if (_finished) return NO_ERROR;
        // A repeated stop does not move _stop_asked, so the limit counts from the first request.
        // The stop is still requested below, which matters when stopping() had already set this
        // state without asking the work to end.
        if (_status.dwCurrentState != SERVICE_STOP_PENDING) {
          _status.dwCurrentState = SERVICE_STOP_PENDING;
          _status.dwControlsAccepted = 0;
          _status.dwCheckPoint = 1;
          _status.dwWaitHint = STOP_WAIT_HINT_MS;
          _stop_asked = Clock::now();
          _report_locked();
        }
      }
      // Outside the lock: what the stop runs may report (stopping()).
      _stop.request_stop();
      return NO_ERROR;
    }
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// Only a starting service becomes running: a readiness notice that arrives after a stop request
// must not undo the pending stop.
void ServiceSession::running() {
  std::lock_guard lock(_mutex);
  if (_finished || _status.dwCurrentState != SERVICE_START_PENDING) return;
  _status.dwCurrentState = SERVICE_RUNNING;
  _status.dwCheckPoint = 0;
  _status.dwWaitHint = 0;
  _report_locked();
}

// For work that ends by its own decision. It starts the clock of the stop limit as a control
// would, but does not set the stop token.
void ServiceSession::stopping() {
  std::lock_guard lock(_mutex);
  if (_finished || _status.dwCurrentState == SERVICE_STOP_PENDING) return;
  _status.dwCurrentState = SERVICE_STOP_PENDING;
  _status.dwControlsAccepted = 0;
  _status.dwCheckPoint = 1;
  _status.dwWaitHint = STOP_WAIT_HINT_MS;
  _stop_asked = Clock::now();
  _report_locked();
}

// Setting _finished first makes a second call, or one after the ticker has ended the session, do
// nothing. The last report comes after the join, so no checkpoint report can follow it.
void ServiceSession::stopped(DWORD specific_code) {
  {
    std::lock_guard lock(_mutex);
    if (_finished) return;
    _finished = true;
  }
  _wake.notify_all();
  // Joined without the lock, because the ticker needs it to wake from its wait and see _finished.
  if (_ticker.joinable()) _ticker.join();
  std::lock_guard lock(_mutex);
  _status.dwCurrentState = SERVICE_STOPPED;
  _status.dwControlsAccepted = 0;
  _status.dwCheckPoint = 0;
  _status.dwWaitHint = 0;
  // A code other than 0 travels in the service-specific field, which the manager reads only with
  // this error.
  _status.dwWin32ExitCode = specific_code == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  _status.dwServiceSpecificExitCode = specific_code;
  _report_locked();
}

// The first ping arms the watchdog; work that never pings is not judged as hanging.
void ServiceSession::ping() {
  std::lock_guard lock(_mutex);
  _pinged = true;
  _last_ping = Clock::now();
}

// Marks the session finished before the lock is released, so a stopped() that comes meanwhile
// changes nothing. The ending runs unlocked, since it may take time and other threads may need the
// session.
void ServiceSession::_end_locked(std::unique_lock<std::mutex>& lock, DWORD code) {
  _finished = true;
  if (code == EXIT_STOP_TOO_LONG) {
    // A stop was asked for and the process ends: stopped, as asked, so that
    // the manager's recovery does not start it again.
    _status.dwCurrentState = SERVICE_STOPPED;
    _status.dwControlsAccepted = 0;
    _status.dwCheckPoint = 0;
    _status.dwWaitHint = 0;
    _status.dwWin32ExitCode = NO_ERROR;
    _status.dwServiceSpecificExitCode = 0;
    _report_locked();
  }
  // A hanging service ends without a last report: a crash, to the manager,
  // whose recovery restarts it.
  lock.unlock();
  _ending(code);
}

// The ticker's loop, holding the lock except while it waits or ends the process. Limits are looked
// at only on waking, so with an interval of 1000 ms an overrun may be noticed up to a second late.
void ServiceSession::_tick() {
  std::unique_lock lock(_mutex);
  const auto interval = std::chrono::milliseconds(_timing.checkpoint_interval_ms);
  while (!_finished) {
    _wake.wait_for(lock, interval);
    if (_finished) return;
    const auto now = Clock::now();
    // A rising checkpoint tells the manager that a pending start or stop is still making progress.
    if (pending(_status.dwCurrentState)) {
      ++_status.dwCheckPoint;
      _report_locked();
    }
    if (_status.dwCurrentState == SERVICE_STOP_PENDING &&
        now - _stop_asked >= std::chrono::milliseconds(_timing.stop_limit_ms)) {
      _end_locked(lock, EXIT_STOP_TOO_LONG);
      return;
    }
    // Judged only while running: a slow start is not taken for a hang, and a slow stop has the
    // limit above.
    if (_pinged && _status.dwCurrentState == SERVICE_RUNNING && now - _last_ping >= _timing.watchdog_interval) {
      _end_locked(lock, EXIT_HANGING);
      return;
    }
  }
}

// `context` is the session that service_main passed when it registered this handler.
DWORD WINAPI service_control_handler(DWORD control, DWORD, LPVOID, LPVOID context) {
  if (context == nullptr) return ERROR_CALL_NOT_IMPLEMENTED;
  return static_cast<ServiceSession*>(context)->control(control);
}

}  // namespace windows

namespace service_manager {

namespace {

// The one dispatch of this process: ServiceMain takes no context of its own.
struct Dispatch {
  ServeOptions options;
  std::wstring name;
  // Points at serve()'s argument, which stays alive because serve() waits in the dispatcher while
  // the service runs.
  const std::function<void(const StopToken&)>* body = nullptr;
  StopToken outer;
  // Carries an exception from service_main to serve(), which rethrows it.
  std::exception_ptr failure;
};
Dispatch* g_dispatch = nullptr;

// The session of the running service, for the notifications.
std::mutex& session_mutex() {
  // Never deleted, so a notification during the process's exit still finds a mutex.
  static auto* mutex = new std::mutex;
  return *mutex;
}
windows::ServiceSession* g_session = nullptr;

// Holds the mutex for the whole call, so service_main cannot clear g_session and destroy the
// session in the middle of it. Without a session the call is dropped.
template <typename Call>
void with_session(Call call) {
  std::lock_guard lock(session_mutex());
  if (g_session) call(*g_session);
}

constexpr std::size_t EVENT_TEXT_LIMIT = 30000;  // characters; the Event Log takes 31,839 at most

void WINAPI service_main(DWORD, LPWSTR*) {
  Dispatch& dispatch = *g_dispatch;
  // Atomic because the session's ticker may report while this thread sets it. Until then reports
  // are dropped, the session's first one included.
  std::atomic<SERVICE_STATUS_HANDLE> handle{nullptr};
  const std::string source = dispatch.options.event_source;
  windows::ServiceSession session(
      [&handle](const SERVICE_STATUS& status) {
        const SERVICE_STATUS_HANDLE to = handle.load();
        if (!to) return;
        SERVICE_STATUS copy = status;
        ::SetServiceStatus(to, &copy);
      },
      {},
      [source](DWORD code) {
        if (code == windows::EXIT_STOP_TOO_LONG)
          record_event(source, EventType::warning, EVENT_STOP_TOO_LONG,
                       "The service did not end within 30 s of being asked to stop; its process was ended.");
        else
          record_event(source, EventType::error, EVENT_HANGING,
                       "The service showed no sign of life for " +
                           std::to_string(windows::WATCHDOG_INTERVAL.count()) +
                           " s; its process was ended, for the service manager to start it again.");
        ::TerminateProcess(::GetCurrentProcess(), code);
        std::_Exit(static_cast<int>(code));
      });
  handle = ::RegisterServiceCtrlHandlerExW(dispatch.name.c_str(), &windows::service_control_handler, &session);
  if (!handle.load()) {
    dispatch.failure = std::make_exception_ptr(
        std::runtime_error("The service's control handler cannot be registered: " + windows::error_text(::GetLastError())));
    return;
  }
  session.control(SERVICE_CONTROL_INTERROGATE);  // the start-pending report, now that there is a handle
  {
    std::lock_guard lock(session_mutex());
    g_session = &session;
  }
  DWORD code = 0;
  {
    // The command's own stop takes the same way as the manager's, so it is reported and bound by
    // the same time limit.
    const StopCallback outer_stop(dispatch.outer, [&session] { session.control(SERVICE_CONTROL_STOP); });
    try {
      (*dispatch.body)(session.stop_token());
    } catch (const Stopped&) {
    } catch (...) {
      // Any exception but Stopped, which counts as a normal end, is kept for serve() and makes the
      // service end with a failure code.
      dispatch.failure = std::current_exception();
      code = windows::EXIT_FAILED;
    }
  }
  {
    // Cleared before the last report: from here on notifications find no session, and it is
    // destroyed when this function returns.
    std::lock_guard lock(session_mutex());
    g_session = nullptr;
  }
  // Last, because once the service is reported stopped the dispatcher can return and serve() can
  // leave, taking `dispatch` with it.
  session.stopped(code);
}

}  // namespace

// Waits in the dispatcher until the service has stopped; the manager's dispatcher calls
// service_main on a thread of its own, and g_dispatch is how that function finds the options and
// the body.
void serve(const ServeOptions& options, const StopToken& stop, const std::function<void(const StopToken&)>& body) {
  Dispatch dispatch;
  dispatch.options = options;
  dispatch.name = windows::widen(options.name);
  dispatch.body = &body;
  dispatch.outer = stop;
  g_dispatch = &dispatch;
  SERVICE_TABLE_ENTRYW table[] = {{dispatch.name.data(), &service_main}, {nullptr, nullptr}};
  const bool dispatched = ::StartServiceCtrlDispatcherW(table) != 0;
  // Read at once, before another call can overwrite it.
  const DWORD error = dispatched ? 0 : ::GetLastError();
  g_dispatch = nullptr;
  if (!dispatched) {
    // The error given when the process was started by hand, for instance from a console.
    if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) throw std::runtime_error(options.not_started);
    throw std::runtime_error("The service control manager's dispatcher failed: " + windows::error_text(error));
  }
  if (dispatch.failure) std::rethrow_exception(dispatch.failure);
}

// True only from the handler's registration until the body has returned.
bool listening() {
  std::lock_guard lock(session_mutex());
  return g_session != nullptr;
}

// The manager shows no status line of the service's own: the log and the
// status snapshot carry it.
void notify_ready(const std::string&) {
  with_session([](windows::ServiceSession& session) { session.running(); });
}
void notify_status(const std::string&) {}
void notify_stopping(const std::string&) {
  with_session([](windows::ServiceSession& session) { session.stopping(); });
}
void notify_watchdog() {
  with_session([](windows::ServiceSession& session) { session.ping(); });
}

std::optional<std::chrono::microseconds> watchdog_interval() {
  if (!listening()) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::microseconds>(windows::WATCHDOG_INTERVAL);
}

HandedOver handed_over() { return {}; }

// Gives up silently if the source is not UTF-8 or the log cannot be opened. Text that is not UTF-8
// is replaced by a fixed remark, and longer text is cut: 40,000 UTF-16 units become 30,000.
void record_event(const std::string& source, EventType type, unsigned id, const std::string& text) {
  const auto wide_source = windows::try_widen(source);
  if (!wide_source) return;
  HANDLE log = ::RegisterEventSourceW(nullptr, wide_source->c_str());
  if (!log) return;
  std::wstring wide = windows::try_widen(text).value_or(L"(text that is not UTF-8)");
  if (wide.size() > EVENT_TEXT_LIMIT) wide.resize(EVENT_TEXT_LIMIT);
  const WORD kind = type == EventType::error     ? EVENTLOG_ERROR_TYPE
                    : type == EventType::warning ? EVENTLOG_WARNING_TYPE
                                                 : EVENTLOG_INFORMATION_TYPE;
  LPCWSTR strings[] = {wide.c_str()};
  ::ReportEventW(log, kind, 0, id, nullptr, 1, 0, strings, nullptr);
  ::DeregisterEventSource(log);
}

}  // namespace service_manager

}  // namespace marrowfen
