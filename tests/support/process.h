#pragma once
// Running a program as a black box from a test: arguments, environment, text on
// standard input, a time-out, and an optional keyboard interrupt (SIGINT to the
// child's process group, as Ctrl-C would send it) after a delay or once a given
// text has appeared on its standard error.
//
//   testing::ProcessOptions options;
//   options.args = {MARROWFEN_CONNECT_PATH, "run"};
//   options.env = {{"MARROWFEN_CONNECT_CONFIG_DIR", dir.path().string()}};
//   options.interrupt_when_stderr_contains = "Agent is running";
//   auto result = testing::run_process(options);
//   EXPECT_EQ(result.exit_status, 0) << result.stderr_text;

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace marrowfen::testing {

struct ProcessOptions {
  // The program (a path, or a name looked up in PATH) and its arguments.
  std::vector<std::string> args = {};
  // Changes to the inherited environment: a value sets the variable, none removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env = {};
  // Start from an empty environment instead of the inherited one.
  bool clear_env = false;
  // Text written to standard input, which is then closed; without it the child
  // reads an empty standard input.
  std::optional<std::string> stdin_text = std::nullopt;
  std::optional<std::filesystem::path> working_dir = std::nullopt;
  // After this the child's process group is killed (SIGKILL) and `timed_out` is set.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Send SIGINT this long after the start...
  std::optional<std::chrono::milliseconds> interrupt_after = std::nullopt;
  // ...or as soon as standard error contains this text (whichever comes first).
  std::optional<std::string> interrupt_when_stderr_contains = std::nullopt;
};

struct ProcessResult {
  // The exit status of a normal exit, or -1 when a signal ended the child.
  int exit_status = -1;
  // The signal that ended the child, or 0.
  int term_signal = 0;
  bool timed_out = false;
  bool interrupt_sent = false;
  std::string stdout_text;
  std::string stderr_text;
};

// Runs the program to its end (or the time-out) and collects its output.
// Throws std::runtime_error when it cannot be started.
ProcessResult run_process(const ProcessOptions& options);

}  // namespace marrowfen::testing
