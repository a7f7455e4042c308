// The tray's "Start at Login" item over the Windows Run value: the entry that
// the installer's "Start Marrowfen Connect when I sign in" writes as well. Each
// run has a Wine prefix (and so a user registry) of its own.

#include <windows.h>

#include <optional>
#include <string>

#include <QAction>
#include <QMenu>

#include "desktop_fixture.h"
#include "marrowfen/version.h"
#include "platform/autostart/autostart.h"
#include "support/run_value_windows.h"

namespace marrowfen::gui::testing {
namespace {

const autostart::Application APPLICATION{DESKTOP_ID, APPLICATION_NAME, APPLICATION_COMMENT};

const char* const PROGRAM = "C:\\Users\\Public\\Marrowfen Connect\\marrowfen-connect-desktop.exe";

using ::marrowfen::testing::remove_task_manager_mark;
using ::marrowfen::testing::run_value;
using ::marrowfen::testing::set_task_manager_mark;

class StartAtLoginRunValueTest : public DesktopTest {
 protected:
  void TearDown() override {
    autostart::disable(APPLICATION);
    remove_task_manager_mark();
    DesktopTest::TearDown();
  }

  std::unique_ptr<MarrowfenConnectWindow> window_for(const std::string& program) {
    WindowOptions window_options = options();
    window_options.program = program;
    return std::make_unique<MarrowfenConnectWindow>(window_options);
  }

  // The item as the menu shows it when it next opens.
  static QAction* item(MarrowfenConnectWindow& window) {
    window.tray()->refresh_tray_menu();
    for (QAction* action : window.tray()->tray_menu()->actions()) {
      if (action->text() == "Start at Login") return action;
    }
    ADD_FAILURE() << "no Start at Login item";
    return nullptr;
  }
};

TEST_F(StartAtLoginRunValueTest, TickingWritesTheQuotedProgramAndUntickingRemovesIt) {
  auto window = window_for(PROGRAM);
  QAction* start = item(*window);
  ASSERT_NE(start, nullptr);
  EXPECT_FALSE(start->isChecked());

  start->trigger();
  EXPECT_EQ(run_value(), L"\"" + std::wstring(PROGRAM, PROGRAM + std::char_traits<char>::length(PROGRAM)) + L"\"");
  EXPECT_TRUE(item(*window)->isChecked());

  item(*window)->trigger();
  EXPECT_EQ(run_value(), std::nullopt);
  EXPECT_FALSE(item(*window)->isChecked());
  EXPECT_TRUE(prompts->boxes.empty());
}

TEST_F(StartAtLoginRunValueTest, TheMenuShowsTheValueAsItIsWhenItOpens) {
  auto window = window_for(PROGRAM);
  autostart::enable(APPLICATION, PROGRAM);
  EXPECT_TRUE(item(*window)->isChecked());
  // Switched off on Task Manager's Startup page.
  ASSERT_NO_FATAL_FAILURE(set_task_manager_mark(3));
  EXPECT_FALSE(item(*window)->isChecked());
  autostart::disable(APPLICATION);
  EXPECT_FALSE(item(*window)->isChecked());
}

TEST_F(StartAtLoginRunValueTest, AFailureShowsAWarningAndTheMenuTheValuesState) {
  // A quote cannot go into the quoted command line: writing fails.
  auto window = window_for("C:\\odd\"name\\marrowfen-connect-desktop.exe");
  item(*window)->trigger();
  ASSERT_EQ(prompts->boxes.size(), 1u);
  EXPECT_EQ(prompts->boxes[0].kind, "warning");
  EXPECT_EQ(prompts->boxes[0].title, "Start at Login");
  EXPECT_EQ(run_value(), std::nullopt);
  EXPECT_FALSE(item(*window)->isChecked());
}

}  // namespace
}  // namespace marrowfen::gui::testing
