#pragma once
// The terminal (the console on Windows): the program's arguments as UTF-8
// text, and asking for a password without echo.

#include <string>
#include <vector>

#include "platform/sync/stop.h"

namespace marrowfen::console {

// The arguments after the program name, in UTF-8. On Windows they are taken
// from the wide-character command line, so names outside the system's code page
// arrive whole, and the console is switched to UTF-8 output until the program
// exits (its earlier code page is put back then).
std::vector<std::string> program_arguments(int argc, char** argv);

// The warning given when echo cannot be switched off, and the failure at end
// of input.
inline constexpr const char* ECHO_WARNING = "Warning: Password input may be echoed.\n";
inline constexpr const char* END_OF_INPUT = "No password was entered (end of input).";

// Writes `prompt` and reads one line without echo on the controlling terminal
// (the console on Windows), writing a line end there after the entry. Without
// a terminal whose echo can be switched off, warns that the input may be
// echoed, writes the prompt to standard error and reads the line from standard
// input. The line end itself (LF; CR LF on Windows) is not part of the result.
// Throws marrowfen::Stopped once `stop` comes while waiting (within a tenth of
// a second), std::runtime_error at end of input before any character.
std::string prompt_password(const std::string& prompt, const StopToken& stop = {});

}  // namespace marrowfen::console
