// Real starts of the desktop for one user (Linux: the first listens on a
// socket in the runtime directory; the Windows lock is tested in process):
// a second start, and the installer's request to quit.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/single_instance/single_instance.h"
#include "support/child_process.h"
#include "support/process.h"
#include "support/test_support.h"

namespace marrowfen::gui::testing {
namespace {

// Two starts of the desktop for one user: the second asks the first to show
// its window and ends by itself with status 0; the first runs on.
TEST(DesktopEnding, ASecondStartEndsByItselfAndTheFirstRunsOn) {
  ::marrowfen::testing::TempDir runtime, first_config, second_config, state;
  ::marrowfen::testing::ChildOptions first_options;
  first_options.args = {DESKTOP_QUIT_PROBE_PATH, "stay"};
  first_options.env = {{"XDG_RUNTIME_DIR", runtime.path().string()},
                       {"XDG_STATE_HOME", state.path().string()},
                       {"MARROWFEN_CONNECT_CONFIG_DIR", first_config.path().string()}};
  first_options.stdout_path = state / "first.out";
  ::marrowfen::testing::ChildProcess first(first_options);
  ASSERT_TRUE(first.started());
  const std::filesystem::path socket = runtime / "marrowfen-connect.sock";
  for (int i = 0; i < 600 && !std::filesystem::exists(socket) && !first.poll(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(std::filesystem::exists(socket)) << first.out() << first.err();

  ::marrowfen::testing::ProcessOptions second;
  second.args = {DESKTOP_QUIT_PROBE_PATH, "stay"};
  second.env = {{"XDG_RUNTIME_DIR", runtime.path().string()},
                {"XDG_STATE_HOME", state.path().string()},
                {"MARROWFEN_CONNECT_CONFIG_DIR", second_config.path().string()}};
  second.timeout = std::chrono::seconds(60);
  const auto result = ::marrowfen::testing::run_process(second);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 0) << result.stderr_text;
  EXPECT_FALSE(first.poll()) << "the first desktop ended";
  first.kill();
}

// The installer's request to quit: the desktop takes it as the tray's Quit and
// ends by itself with status 0.
TEST(DesktopEnding, AQuitRequestEndsTheDesktopAsTheTraysQuitDoes) {
  ::marrowfen::testing::TempDir runtime, config, state;
  ::marrowfen::testing::ChildOptions options;
  options.args = {DESKTOP_QUIT_PROBE_PATH, "stay"};
  options.env = {{"XDG_RUNTIME_DIR", runtime.path().string()},
                 {"XDG_STATE_HOME", state.path().string()},
                 {"MARROWFEN_CONNECT_CONFIG_DIR", config.path().string()}};
  options.stdout_path = state / "desktop.out";
  ::marrowfen::testing::ChildProcess desktop(options);
  ASSERT_TRUE(desktop.started());
  const std::filesystem::path socket = runtime / "marrowfen-connect.sock";
  for (int i = 0; i < 600 && !std::filesystem::exists(socket) && !desktop.poll(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(std::filesystem::exists(socket)) << desktop.out() << desktop.err();

  ::marrowfen::testing::ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path().string());
  EXPECT_TRUE(instance::SingleInstance::request_quit("marrowfen-connect"));
  EXPECT_EQ(desktop.wait(30), 0) << desktop.out() << desktop.err();
}

}  // namespace
}  // namespace marrowfen::gui::testing
