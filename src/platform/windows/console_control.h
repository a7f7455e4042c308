#pragma once
// The console control handler that InterruptHandling installs, and the console
// line reader of the password prompt; declared here so that tests can hand
// them what Windows would (an event on a thread of its own, a handle whose read
// fails). Included only by the Windows files of the platform layer and their tests.

#include <windows.h>

#include <string>

#include "platform/sync/stop.h"

namespace marrowfen::windows {

// Ctrl-C and Ctrl-Break ask the current InterruptHandling for a stop (a second
// one ends the process at once with status 0). The console window closed, the
// user logging off and the system shutting down ask for it too; Windows ends
// the process once the handler returns, and in any case within about five
// seconds, so the handler holds on up to CLOSE_GRACE_MS while the command's
// clean-up runs and the process ends by itself, and then ends it with status 0.
// A logoff or shutdown reaches a program that loads user32.dll (as this one
// does) only as WM_QUERYENDSESSION and WM_ENDSESSION: InterruptHandling keeps a
// hidden top-level window of this class, which takes the same road.
BOOL WINAPI on_console_control(DWORD event);
inline constexpr DWORD CLOSE_GRACE_MS = 4000;
inline constexpr const wchar_t* SESSION_WINDOW_CLASS = L"InterruptHandlingSessionWindow";

// One line from the console in line mode, without its CR LF; false at end of
// input (Ctrl-Z at the start of a line) before any character. Throws
// marrowfen::Stopped once `stop` comes (Ctrl-C, through the control handler),
// std::runtime_error when the console cannot be read.
bool read_console_line(HANDLE in, std::string& line, const StopToken& stop = {});

}  // namespace marrowfen::windows
