#pragma once
// How the suite's two Linux process runners start a program: run_process
// (support/process.h, to its end in the foreground) and ChildProcess
// (support/child_process.h, in the background). Linux only.

#include <spawn.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace marrowfen::testing {

using EnvironmentChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// "NAME=value" entries: this process's environment (or none, when `clear`) with
// the changes made, a value setting its variable and none removing it.
std::vector<std::string> child_environment(const EnvironmentChanges& changes, bool clear = false);

struct SpawnRequest {
  // The program (a path, or a name looked up in PATH) and its arguments.
  std::vector<std::string> args;
  // The whole environment, as "NAME=value" entries.
  std::vector<std::string> env;
  // Adds what the child's standard streams (and working directory) are to be;
  // an error number, or 0.
  std::function<int(posix_spawn_file_actions_t&)> streams;
  // Gives the child default handling of SIGINT, SIGHUP, SIGPIPE and SIGTERM
  // and no blocked signal, whatever this process set; otherwise it inherits them.
  bool default_signals = false;
};

// Starts the program in a process group of its own (so that signalling the
// group reaches what it starts) and sets `pid`; an error number, or 0.
int spawn_in_own_group(const SpawnRequest& request, pid_t& pid);

}  // namespace marrowfen::testing
