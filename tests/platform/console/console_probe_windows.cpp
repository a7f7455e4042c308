// A command's life as the console sees it, in a process of its own:
//   console_probe codepage        switches the output code page as the program does, then ends
//   console_probe EVENT MS        installs the stop handling, then hands it EVENT (close,
//                                 logoff, shutdown, break; endsession: WM_QUERYENDSESSION and
//                                 WM_ENDSESSION sent to its hidden window) on a thread of its
//                                 own as Windows does; once stopped, takes MS milliseconds
//                                 to clean up, says so on standard output and ends with status 0.
// After the handler returns from a close, logoff or shutdown event Windows ends
// the process: the probe does the same (status 0xC000013A), so a handler that
// returns before the clean-up is done shows.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/console/console.h"
#include "platform/interrupt/interrupt.h"
#include "platform/sync/stop.h"
#include "platform/windows/console_control.h"

namespace {

[[noreturn]] void end_as_windows_would(const char* why) {
  std::puts(why);
  std::fflush(stdout);
  ::TerminateProcess(::GetCurrentProcess(), 0xC000013A);
  std::abort();
}

// What Windows does on a logoff to a program with windows.
void end_the_session() {
  const HWND window = ::FindWindowW(marrowfen::windows::SESSION_WINDOW_CLASS, nullptr);
  if (!window) end_as_windows_would("no session window");
  if (!::SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF)) std::puts("end of session refused");
  ::SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  end_as_windows_would("handler returned");
}

// What Windows does with a console control event.
void deliver(DWORD event) {
  if (!marrowfen::windows::on_console_control(event)) end_as_windows_would("passed on to the system's default");
  if (event != CTRL_BREAK_EVENT) end_as_windows_would("handler returned");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "codepage") {
    marrowfen::console::program_arguments(argc, argv);
    std::printf("%u\n", ::GetConsoleOutputCP());
    return 0;
  }
  if (argc < 3) return 2;
  const DWORD event = mode == "close"      ? CTRL_CLOSE_EVENT
                      : mode == "logoff"   ? CTRL_LOGOFF_EVENT
                      : mode == "shutdown" ? CTRL_SHUTDOWN_EVENT
                      : mode == "break"    ? CTRL_BREAK_EVENT
                                           : 0xffff;
  const int cleanup_ms = std::atoi(argv[2]);
  marrowfen::StopSource stop;
  marrowfen::InterruptHandling handling(marrowfen::StopEvents::command, [stop] { stop.request_stop(); });
  if (mode == "endsession") {
    std::thread(&end_the_session).detach();
  } else {
    std::thread(&deliver, event).detach();
  }
  while (!stop.wait(0.005)) {
  }
  std::puts("Stopping");
  std::fflush(stdout);
  ::Sleep(static_cast<DWORD>(cleanup_ms));
  std::puts("cleaned up");
  std::fflush(stdout);
  return 0;
}
