#include <windows.h>

#include <cstdlib>

#include "platform/interrupt/interrupt_handling.h"
#include "platform/sync/interrupt.h"

namespace marrowfen {
namespace {

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI on_console_control(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;  // the system's default
  if (interrupt_requested()) {
    say_last_words();  // what must not be skipped even then (the console's echo)
    std::_Exit(0);
  }
  request_interrupt();
  return TRUE;
}

}  // namespace

InterruptHandling::InterruptHandling() { _installed = ::SetConsoleCtrlHandler(&on_console_control, TRUE) != 0; }

InterruptHandling::~InterruptHandling() {
  if (_installed) ::SetConsoleCtrlHandler(&on_console_control, FALSE);
}

}  // namespace marrowfen
