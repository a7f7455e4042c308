// The black-box runner that the program tests rely on.

#include <gtest/gtest.h>
#include <signal.h>

#include "support/process.h"
#include "support/test_support.h"

namespace marrowfen::testing {
namespace {

ProcessOptions shell(const std::string& script) {
  ProcessOptions options;
  options.args = {"/bin/sh", "-c", script};
  options.timeout = std::chrono::seconds(20);
  return options;
}

TEST(RunProcess, OutputStatusInputAndEnvironment) {
  auto result = run_process(shell("echo out; echo err >&2; exit 7"));
  EXPECT_EQ(result.exit_status, 7);
  EXPECT_EQ(result.stdout_text, "out\n");
  EXPECT_EQ(result.stderr_text, "err\n");

  // Input larger than a pipe holds, while output flows back at the same time.
  auto options = shell("cat");
  options.stdin_text = std::string(1 << 20, 'x') + "end";
  result = run_process(options);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.stdout_text, *options.stdin_text);

  ScopedEnv inherited("MARROWFEN_RUNNER_B", "from parent");
  options = shell("echo \"$MARROWFEN_RUNNER_A/${MARROWFEN_RUNNER_B-unset}\"; pwd");
  options.env = {{"MARROWFEN_RUNNER_A", "set"}, {"MARROWFEN_RUNNER_B", std::nullopt}};
  TempDir dir;
  options.working_dir = dir.path();
  result = run_process(options);
  EXPECT_EQ(result.stdout_text, "set/unset\n" + std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(RunProcess, InterruptAndTimeOut) {
  const std::string trapping = "trap 'echo interrupted >&2; exit 5' INT; echo ready >&2; while :; do sleep 0.05; done";
  auto options = shell(trapping);
  options.interrupt_when_stderr_contains = "ready";
  auto result = run_process(options);
  EXPECT_TRUE(result.interrupt_sent);
  EXPECT_EQ(result.exit_status, 5);
  EXPECT_EQ(result.stderr_text, "ready\ninterrupted\n");

  options = shell(trapping);
  options.interrupt_after = std::chrono::milliseconds(100);
  result = run_process(options);
  EXPECT_EQ(result.exit_status, 5);

  options = shell("exec sleep 30");
  options.timeout = std::chrono::milliseconds(100);
  result = run_process(options);
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.term_signal, SIGKILL);
  EXPECT_EQ(result.exit_status, -1);

  EXPECT_THROW(run_process({.args = {"/nonexistent/program"}}), std::runtime_error);
}

}  // namespace
}  // namespace marrowfen::testing
