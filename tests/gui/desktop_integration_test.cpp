// The desktop as installed: where it finds its images, and the tray's
// "Start at Login" item over the user's autostart entry.

#include <QAction>
#include <QMenu>

#include "desktop_fixture.h"
#include "marrowfen/version.h"
#include "platform/autostart/autostart.h"
#include "support/process.h"

namespace marrowfen::gui::testing {
namespace {

using ::marrowfen::testing::ScopedEnv;
using ::marrowfen::testing::TempDir;
using ::marrowfen::testing::write_file;
namespace fs = std::filesystem;

// --- Resource root ------------------------------------------------------------

struct RootCase {
  const char* name;
  const char* executable;  // relative to the temporary directory; empty: unknown
  bool with_assets_beside;
  const char* expected;  // relative to the temporary directory, or "source" / "installed"
};

TEST(ResourceRoot, FoundFromTheExecutablesOwnLocation) {
  const RootCase cases[] = {
      {"build_tree_uses_source", "build/src/marrowfen-connect", false, "source"},
      {"test_in_build_tree_uses_source", "build/tests/gui/gui_desktop_test", false, "source"},
      {"installed_under_usr", "usr/bin/marrowfen-connect", true, "usr/share/marrowfen-connect"},
      {"installed_under_usr_local", "usr/local/bin/marrowfen-connect", true, "usr/local/share/marrowfen-connect"},
      {"unpacked_anywhere", "unpacked/root/usr/bin/marrowfen-connect", true, "unpacked/root/usr/share/marrowfen-connect"},
      {"sibling_of_build_tree_is_not_in_it", "build-2/usr/bin/marrowfen-connect", true,
       "build-2/usr/share/marrowfen-connect"},
      {"copied_without_its_data", "home/bin/marrowfen-connect", false, "installed"},
      {"location_unknown", "", false, "installed"},
  };
  for (const RootCase& c : cases) {
    TempDir top;
    const ResourceDirs dirs{top.path() / "prefix/share/marrowfen-connect", top.path() / "source", top.path() / "build"};
    std::optional<fs::path> executable;
    if (*c.executable) executable = top.path() / c.executable;
    if (c.with_assets_beside) fs::create_directories(executable->parent_path() / "../share/marrowfen-connect/assets");
    const std::string expected = c.expected;
    const fs::path want = expected == "source" ? dirs.source : expected == "installed" ? dirs.installed : top.path() / expected;
    EXPECT_EQ(resource_root_for(executable, dirs), want) << c.name;
  }
}

TEST(ResourceRoot, ThisTestRunsFromItsBuildTreeSoTheSourceTreeServes) {
  EXPECT_EQ(resource_root(), fs::path(MARROWFEN_SOURCE_DIR));
  EXPECT_TRUE(fs::exists(asset_path(resource_root(), LOGO_ASSET)));
}

// --- Start at Login -----------------------------------------------------------

class StartAtLoginTest : public DesktopTest {
 protected:
  void SetUp() override {
    // These cases read the entry as a desktop file; the Run value of Windows has
    // its own (start_at_login_windows_test.cpp).
    if (autostart::entry_text({DESKTOP_ID, APPLICATION_NAME, APPLICATION_COMMENT}, "/usr/bin/marrowfen-connect").find("[Desktop Entry]") == std::string::npos) {
      GTEST_SKIP() << "this system's autostart entry is not a desktop file";
    }
    DesktopTest::SetUp();
    xdg = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", config_home.path().string());
  }

  // The item as the menu shows it when it next opens.
  QAction* item(MarrowfenConnectWindow& window) {
    window.tray()->refresh_tray_menu();
    const QList<QAction*> actions = window.tray()->tray_menu()->actions();
    for (qsizetype i = 0; i < actions.size(); ++i) {
      if (actions[i]->text() == "Start at Login") {
        // Right before the items that open and quit, which keep their order.
        EXPECT_EQ(i, actions.size() - 3);
        EXPECT_EQ(actions[i + 1]->text(), "Open Marrowfen Connect");
        EXPECT_EQ(actions[i + 2]->text(), "Quit Marrowfen Connect");
        return actions[i];
      }
    }
    ADD_FAILURE() << "no Start at Login item";
    return nullptr;
  }

  fs::path entry() const { return config_home.path() / "autostart" / (std::string(DESKTOP_ID) + ".desktop"); }

  TempDir config_home;
  std::unique_ptr<ScopedEnv> xdg;
};

TEST_F(StartAtLoginTest, TickingWritesAValidEntryAndUntickingRemovesIt) {
  WindowOptions window_options = options();
  window_options.program = "/usr/bin/marrowfen-connect";
  MarrowfenConnectWindow window(window_options);

  QAction* start = item(window);
  ASSERT_NE(start, nullptr);
  EXPECT_TRUE(start->isCheckable());
  EXPECT_TRUE(start->isEnabled());
  EXPECT_FALSE(start->isChecked());

  start->trigger();
  ASSERT_TRUE(fs::exists(entry()));
  const std::string text = ::marrowfen::testing::read_file(entry());
  EXPECT_NE(text.find("\nExec=/usr/bin/marrowfen-connect\n"), std::string::npos) << text;
  ::marrowfen::testing::ProcessOptions validate;
  validate.args = {"desktop-file-validate", entry().string()};
  const auto result = ::marrowfen::testing::run_process(validate);
  EXPECT_EQ(result.exit_status, 0) << result.stdout_text << result.stderr_text;
  EXPECT_EQ(result.stdout_text, "");

  start = item(window);
  ASSERT_NE(start, nullptr);
  EXPECT_TRUE(start->isChecked());
  start->trigger();
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_FALSE(item(window)->isChecked());
  EXPECT_TRUE(prompts->boxes.empty());
}

TEST_F(StartAtLoginTest, TheMenuShowsTheFileAsItIsWhenItOpens) {
  auto window = make_window();
  fs::create_directories(entry().parent_path());
  write_file(entry(), autostart::entry_text({DESKTOP_ID, APPLICATION_NAME, APPLICATION_COMMENT}, "/usr/bin/marrowfen-connect"));
  EXPECT_TRUE(item(*window)->isChecked());
  // Switched off by the desktop's own settings tool.
  write_file(entry(), autostart::entry_text({DESKTOP_ID, APPLICATION_NAME, APPLICATION_COMMENT}, "/usr/bin/marrowfen-connect") + "Hidden=true\n");
  EXPECT_FALSE(item(*window)->isChecked());
  fs::remove(entry());
  EXPECT_FALSE(item(*window)->isChecked());
}

TEST_F(StartAtLoginTest, AFailureShowsAWarningAndTheMenuTheFilesState) {
  auto window = make_window();
  write_file(config_home.path() / "autostart", "a file where the directory should be");
  item(*window)->trigger();
  ASSERT_EQ(prompts->boxes.size(), 1u);
  EXPECT_EQ(prompts->boxes[0].kind, "warning");
  EXPECT_EQ(prompts->boxes[0].title, "Start at Login");
  EXPECT_TRUE(prompts->boxes[0].text.contains(QString::fromStdString(config_home.path().string())));
  EXPECT_FALSE(item(*window)->isChecked());
}

}  // namespace
}  // namespace marrowfen::gui::testing
