#pragma once
// The command handlers that the command table (command_line.cpp) dispatches to.
// Each returns on success and throws on failure; `status` returns its exit
// status, as a check that failed is its answer rather than its failure.

#include "main/command_line.h"

namespace marrowfen::cli {

void account_login(const Options& options);   // `login`
void pair(const Options& options);            // `pair`
void run(const Options& options);             // `run`
int status(const Options& options);           // `status`: 0 when every check passed, 1 otherwise
int test_label(const Options& options);       // `test-label`: 0 when the printer took the label, 1 otherwise

// The desktop front end; returns when its event loop ends. Provided by the GUI
// library when it is built in.
using LaunchFunction = int (*)(int argc, char** argv);
void set_launch_function(LaunchFunction launch);

}  // namespace marrowfen::cli
