#include <windows.h>

#include <cstdlib>

#include "platform/interrupt/interrupt.h"
#include "platform/windows/console_control.h"

namespace marrowfen {

namespace windows {

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI on_console_control(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      if (interrupt_requested()) {
        say_last_words();  // what must not be skipped even then (the console's echo)
        std::_Exit(0);
      }
      request_interrupt();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Returning would let Windows end the process at once: the clean-up
      // gets the time Windows allows, and the process ends by itself when the
      // command returns (which ends this thread too).
      request_interrupt();
      ::Sleep(CLOSE_GRACE_MS);
      say_last_words();
      std::_Exit(0);
    default:
      return FALSE;  // the system's default
  }
}

}  // namespace windows

InterruptHandling::InterruptHandling() {
  _installed = ::SetConsoleCtrlHandler(&windows::on_console_control, TRUE) != 0;
}

InterruptHandling::~InterruptHandling() {
  if (_installed) ::SetConsoleCtrlHandler(&windows::on_console_control, FALSE);
}

}  // namespace marrowfen
