// The XDG autostart entry: where it goes, its text (the Exec quoting above all),
// writing and removing it, and when a desktop would run it.

#include "platform/autostart/autostart.h"

#include <gtest/gtest.h>

#include "support/file_size_limit.h"
#include "support/process.h"
#include "support/test_support.h"
#include "marrowfen/version.h"

namespace marrowfen::autostart {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// The program's own entry, as the desktop names it.
const Application APP{DESKTOP_ID, APPLICATION_NAME, APPLICATION_COMMENT};
const std::string FILE_NAME = APP.id + ".desktop";

TEST(AutostartEntryPath, FollowsXdgConfigHomeWhenAbsolute) {
  ScopedEnv home("HOME", "/home/dock");
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/srv/conf");
    EXPECT_EQ(entry_path(APP), std::filesystem::path("/srv/conf/autostart") / FILE_NAME);
  }
  // Unset, empty or relative: the default under the home directory.
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>(""),
                                           std::optional<std::string>("conf")}) {
    ScopedEnv xdg("XDG_CONFIG_HOME", value);
    EXPECT_EQ(entry_path(APP), std::filesystem::path("/home/dock/.config/autostart") / FILE_NAME) << value.value_or("unset");
  }
}

struct ExecCase {
  const char* program;
  const char* exec_line;
};

TEST(AutostartEntryText, QuotesTheProgramAsDesktopEntriesRequire) {
  const ExecCase cases[] = {
      {"/usr/bin/marrowfen-connect", "Exec=/usr/bin/marrowfen-connect"},
      {"/opt/Marrowfen Connect/bin/marrowfen-connect", R"(Exec="/opt/Marrowfen Connect/bin/marrowfen-connect")"},
      // Inside quotes ", `, $ and \ take a backslash; then every backslash is doubled.
      {R"(/tmp/a"b$c`d\e/marrowfen-connect)", R"(Exec="/tmp/a\\"b\\$c\\`d\\\\e/marrowfen-connect")"},
      // A percent sign must not read as a field code.
      {"/tmp/100%/marrowfen-connect", "Exec=/tmp/100%%/marrowfen-connect"},
  };
  for (const ExecCase& c : cases) {
    const std::string text = entry_text(APP, c.program);
    EXPECT_NE(text.find(std::string("\n") + c.exec_line + "\n"), std::string::npos) << text;
  }
  EXPECT_THROW(entry_text(APP, "/tmp/new\nline/marrowfen-connect"), AutostartError);
}

class AutostartFileTest : public ::testing::Test {
 protected:
  TempDir config_home;
  ScopedEnv xdg{"XDG_CONFIG_HOME", config_home.path().string()};
};

TEST_F(AutostartFileTest, EnableWritesAValidEntryAndDisableRemovesIt) {
  EXPECT_FALSE(is_enabled(APP));
  EXPECT_NO_THROW(disable(APP));  // nothing there yet

  enable(APP, "/opt/Marrowfen Connect/bin/marrowfen-connect");
  const std::filesystem::path path = config_home.path() / "autostart" / FILE_NAME;
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(is_enabled(APP));
  EXPECT_EQ(testing::read_file(path), entry_text(APP, "/opt/Marrowfen Connect/bin/marrowfen-connect"));
  // Nothing but the entry is left in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);

  testing::ProcessOptions validate;
  validate.args = {"desktop-file-validate", path.string()};
  const testing::ProcessResult result = testing::run_process(validate);
  EXPECT_EQ(result.exit_status, 0) << result.stdout_text << result.stderr_text;
  EXPECT_EQ(result.stdout_text, "");

  enable(APP, "/usr/bin/marrowfen-connect");  // replaces the entry
  EXPECT_NE(testing::read_file(path).find("\nExec=/usr/bin/marrowfen-connect\n"), std::string::npos);

  disable(APP);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(is_enabled(APP));
}

// An entry replaced while the disk fills up, or while the program crashes in
// the middle of writing it, stays the earlier entry whole: the desktop never
// reads half of one.
TEST_F(AutostartFileTest, AFullDiskOrACrashWhileEnablingLeavesTheEarlierEntryWhole) {
  const std::filesystem::path path = config_home.path() / "autostart" / FILE_NAME;
  enable(APP, "/usr/bin/marrowfen-connect");
  const std::string before = testing::read_file(path);
  for (const auto fault : {testing::WriteFault::FullDisk, testing::WriteFault::Crash}) {
    SCOPED_TRACE(fault == testing::WriteFault::FullDisk ? "full disk" : "crash");
    const auto end = testing::write_under_file_size_limit(
        64, fault, [] { enable(APP, "/opt/Marrowfen Connect/bin/marrowfen-connect"); });
    EXPECT_FALSE(end.returned);
    EXPECT_EQ(end.other_error, fault == testing::WriteFault::FullDisk);  // an AutostartError
    EXPECT_EQ(end.crashed, fault == testing::WriteFault::Crash);
    EXPECT_EQ(testing::read_file(path), before);
    EXPECT_TRUE(is_enabled(APP));
  }
}

TEST_F(AutostartFileTest, AnEntrySwitchedOffByTheDesktopCountsAsOff) {
  const std::filesystem::path path = config_home.path() / "autostart" / FILE_NAME;
  std::filesystem::create_directories(path.parent_path());
  const struct {
    const char* text;
    bool enabled;
  } cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=marrowfen-connect\n", true},
      {"[Desktop Entry]\nExec=marrowfen-connect\nHidden=true\n", false},
      {"[Desktop Entry]\r\nExec=marrowfen-connect\r\nX-GNOME-Autostart-enabled = false\r\n", false},
      {"[Desktop Entry]\nExec=marrowfen-connect\nHidden=false\nX-GNOME-Autostart-enabled=true\n", true},
      // Keys of other groups do not count.
      {"[Desktop Entry]\nExec=marrowfen-connect\n[Desktop Action quit]\nHidden=true\n", true},
  };
  for (const auto& c : cases) {
    testing::write_file(path, c.text);
    EXPECT_EQ(is_enabled(APP), c.enabled) << c.text;
  }
}

TEST_F(AutostartFileTest, AFailureNamesThePath) {
  // A file where the autostart directory should be: neither call can work.
  testing::write_file(config_home.path() / "autostart", "not a directory");
  for (bool enabling : {true, false}) {
    try {
      enabling ? enable(APP, "/usr/bin/marrowfen-connect") : disable(APP);
      ADD_FAILURE() << "no failure, enabling=" << enabling;
    } catch (const AutostartError& error) {
      EXPECT_NE(std::string(error.what()).find((config_home.path() / "autostart").string()), std::string::npos)
          << error.what();
    }
  }
}

}  // namespace
}  // namespace marrowfen::autostart
