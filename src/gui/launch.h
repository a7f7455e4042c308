#pragma once

#include <memory>
#include <string>

#include "platform/single_instance/single_instance.h"

namespace marrowfen::gui {

struct WindowOptions;

// The name under which the desktop claims its one copy per user.
inline constexpr const char* DESKTOP_INSTANCE_NAME = "marrowfen-connect";

// Claims the desktop for this user (needs the QApplication). While the claim
// is held, a later start brings this process's windows to the front. None when
// another copy already runs: it has been asked to show its window.
std::unique_ptr<instance::SingleInstance> claim_desktop(const std::string& name = DESKTOP_INSTANCE_NAME);

// Sets the application's font to the platform's UI font families (the first
// one installed wins), when the platform names any; before any widget exists.
void apply_ui_font();

// Opens the desktop window and runs the event loop until the user quits. When
// the desktop already runs for this user, brings that one's window to the
// front instead and returns 0 at once.
int launch(int argc, char** argv);
// The same with the window's options chosen by the caller.
int launch(int argc, char** argv, WindowOptions options);

// Ends the process once the desktop has quit, flushing standard output and
// error but running no static destructors and no exit-time clean-up of the
// libraries. By then Quit (or a stop signal) has stopped the agent and joined
// its thread, within AGENT_EXIT_WAIT: its reports are sent and its last lines
// are in the pane and the log file. What the desktop does not join may still
// run, though: a sign-in worker inside its exchange (up to a minute), or an
// agent whose end took longer than the wait, inside libcurl or OpenSSL; freeing
// their state under them could crash the program on its way out. The headless
// commands, whose threads have ended when they return, end by returning.
[[noreturn]] void end_desktop_process(int status);

// The desktop as the program runs it: launch(), then end_desktop_process().
int run_desktop(int argc, char** argv);

}  // namespace marrowfen::gui
