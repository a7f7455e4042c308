#pragma once
// Asking for a password without echo.

#include <string>

namespace marrowfen::cli {

// Writes `prompt` and reads one line without echo on the controlling terminal,
// writing a line end there after the entry. Without a terminal whose echo can
// be switched off, warns that the input may be echoed, writes the prompt to
// standard error and reads the line from standard input. The line end itself is
// not part of the result. Throws marrowfen::Interrupted when Ctrl-C arrives
// while waiting, std::runtime_error at end of input before any character.
std::string prompt_password(const std::string& prompt = "Password: ");

}  // namespace marrowfen::cli
