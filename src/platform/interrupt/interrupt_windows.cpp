// Stop requests on Windows: the console's control events, which the system
// delivers on a thread of its own, and the end of the session as a hidden
// window's messages. Both are ordinary threads, so the call is made there.

#include <windows.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/interrupt/interrupt.h"
#include "platform/windows/console_control.h"

namespace marrowfen {

struct InterruptHandling::Impl {
  std::function<void()> on_stop;
  bool console_handler = false;
  bool service_handler = false;
  bool session_window = false;
};

namespace windows {
namespace {

// The current handling's call, and whether a stop was asked for already: the
// process-wide part, which the control handler reads.
std::mutex g_mutex;
InterruptHandling::Impl* g_current = nullptr;
bool g_stop_asked = false;

// The first request calls the handling's on_stop; returns whether one came before.
bool ask_for_stop() {
  std::lock_guard lock(g_mutex);
  if (std::exchange(g_stop_asked, true)) return true;
  if (g_current && g_current->on_stop) g_current->on_stop();
  return false;
}

// The Ctrl-C road, then an end with status 0 once Windows' grace is nearly over.
[[noreturn]] void stop_within_grace() {
  ask_for_stop();
  ::Sleep(CLOSE_GRACE_MS);
  say_last_words();
  std::_Exit(0);
}

LRESULT CALLBACK session_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // Once this returns the session may end the process at any moment.
      if (wparam) stop_within_grace();
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      return ::DefWindowProcW(window, message, wparam, lparam);
  }
}

// Windows sends CTRL_LOGOFF_EVENT and CTRL_SHUTDOWN_EVENT only to console
// programs that load no user32.dll; this one does (through its libraries), and
// learns of a logoff or shutdown as window programs do, from
// WM_QUERYENDSESSION and WM_ENDSESSION sent to its top-level windows: a hidden
// one, on a thread of its own, answers them. Without a window station to make
// it in there is no such window, and nothing else changes.
class SessionWindow {
 public:
  SessionWindow() {
    std::promise<HWND> made;
    auto window = made.get_future();
    _thread = std::thread([made = std::move(made)]() mutable { run(made); });
    _window = window.get();
  }
  ~SessionWindow() {
    if (_window) ::PostMessageW(_window, WM_CLOSE, 0, 0);
    _thread.join();
  }
  SessionWindow(const SessionWindow&) = delete;
  SessionWindow& operator=(const SessionWindow&) = delete;

 private:
  static void run(std::promise<HWND>& made) {
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = &session_window_procedure;
    window_class.hInstance = instance;
    window_class.lpszClassName = SESSION_WINDOW_CLASS;
    ::RegisterClassW(&window_class);  // fails harmlessly when already registered
    const HWND window = ::CreateWindowExW(0, SESSION_WINDOW_CLASS, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                          instance, nullptr);
    made.set_value(window);
    if (!window) return;
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
  }
  std::thread _thread;
  HWND _window = nullptr;
};

std::unique_ptr<SessionWindow> g_session_window;

}  // namespace

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI on_console_control(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      if (ask_for_stop()) {
        say_last_words();  // what must not be skipped even then (the console's echo)
        std::_Exit(0);
      }
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Returning would let Windows end the process at once: the clean-up
      // gets the time Windows allows, and the process ends by itself when the
      // command returns (which ends this thread too).
      stop_within_grace();
    default:
      return FALSE;  // the system's default
  }
}

// A service's console events: a user's logoff and the shutdown are the
// manager's business (its controls), not the process's end.
static BOOL WINAPI on_service_console_control(DWORD event) {
  switch (event) {
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace windows

InterruptHandling::InterruptHandling(StopEvents events, std::function<void()> on_stop)
    : _impl(std::make_unique<Impl>()) {
  _impl->on_stop = std::move(on_stop);
  if (events == StopEvents::service) {
    _impl->service_handler = ::SetConsoleCtrlHandler(&windows::on_service_console_control, TRUE) != 0;
    return;
  }
  if (events != StopEvents::command) return;
  {
    std::lock_guard lock(windows::g_mutex);
    windows::g_current = _impl.get();
    windows::g_stop_asked = false;
  }
  _impl->console_handler = ::SetConsoleCtrlHandler(&windows::on_console_control, TRUE) != 0;
  if (!windows::g_session_window) windows::g_session_window = std::make_unique<windows::SessionWindow>();
  _impl->session_window = true;
}

InterruptHandling::~InterruptHandling() {
  if (_impl->service_handler) ::SetConsoleCtrlHandler(&windows::on_service_console_control, FALSE);
  if (_impl->console_handler) ::SetConsoleCtrlHandler(&windows::on_console_control, FALSE);
  {
    std::lock_guard lock(windows::g_mutex);
    if (windows::g_current == _impl.get()) windows::g_current = nullptr;
  }
  if (_impl->session_window) windows::g_session_window.reset();
}

}  // namespace marrowfen
