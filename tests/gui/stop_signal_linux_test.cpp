// The desktop's end by a termination request (a session's logout, `kill`) and
// by Ctrl-C in the terminal it was started from, as the program ends: it stops
// its agent as Quit does and ends with status 0.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "support/child_process.h"
#include "support/test_support.h"

namespace marrowfen::gui::testing {
namespace {

using ::testing::HasSubstr;

TEST(DesktopEnding, AStopSignalQuitsAsQuitDoesAndReportsTheHeldJobUnknown) {
  for (const int number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(number);
    ::marrowfen::testing::TempDir dir;
    ::marrowfen::testing::ChildOptions options;
    options.args = {DESKTOP_QUIT_PROBE_PATH, "job"};
    options.env = {{"MARROWFEN_CONNECT_CONFIG_DIR", dir.path().string()},
                   {"XDG_RUNTIME_DIR", dir.path().string()},
                   {"XDG_STATE_HOME", dir.path().string()}};
    options.stdout_path = dir / "out";
    options.stderr_path = dir / "err";
    ::marrowfen::testing::ChildProcess desktop(options);
    ASSERT_THAT(desktop.wait_for("printer holds the job", 30), HasSubstr("printer holds the job")) << desktop.err();

    desktop.signal(number);
    EXPECT_EQ(desktop.wait(30), 0) << desktop.err();
    EXPECT_THAT(desktop.out(), HasSubstr("job state at the service: unknown"));
    EXPECT_THAT(desktop.err(), ::testing::Not(HasSubstr("Sanitizer"))) << desktop.err();
    EXPECT_THAT(desktop.err(), ::testing::Not(HasSubstr("runtime error"))) << desktop.err();
  }
}

}  // namespace
}  // namespace marrowfen::gui::testing
