#pragma once

namespace marrowfen::gui {

struct WindowOptions;

// Opens the desktop window and runs the event loop until the user quits.
int launch(int argc, char** argv);
// The same with the window's options chosen by the caller.
int launch(int argc, char** argv, WindowOptions options);

// Ends the process once the desktop has quit, flushing standard output and
// error but running no static destructors and no exit-time clean-up of the
// libraries: an agent or sign-in thread that Quit left running may still be
// inside libcurl or OpenSSL (a long poll lasts up to 35 seconds), and freeing
// their state under it could crash the program on its way out.
[[noreturn]] void end_desktop_process(int status);

// The desktop as the program runs it: launch(), then end_desktop_process().
int run_desktop(int argc, char** argv);

}  // namespace marrowfen::gui
