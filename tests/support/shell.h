#pragma once
// Running a shell command from a test and reading what it prints (Linux).

#include <string>

namespace marrowfen::testing {

// Runs `command` with /bin/sh and returns its standard output; its standard
// error goes where the command sends it (the test's own, unless redirected).
// `status` gets the exit status, or -1 when a signal ended it. Throws
// std::runtime_error when the shell cannot be started.
std::string shell_output(const std::string& command, int* status = nullptr);

}  // namespace marrowfen::testing
