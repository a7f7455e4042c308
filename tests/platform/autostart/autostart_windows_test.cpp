// The Run value that starts the program at sign-in: its text, writing and
// removing it, and when Windows would run it. Each run has a Wine prefix (and
// so a user registry) of its own.

#include "platform/autostart/autostart.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/sysinfo/sysinfo.h"
#include "marrowfen/version.h"
#include "support/run_value_windows.h"

namespace marrowfen::autostart {
namespace {

// The program's own entry, as the desktop names it.
const Application APP{DESKTOP_ID, APPLICATION_NAME, APPLICATION_COMMENT};

using ::marrowfen::testing::run_value;
using ::marrowfen::testing::set_task_manager_mark;

TEST(AutostartEntryText, QuotesTheProgram) {
  EXPECT_EQ(entry_text(APP, sysinfo::path_from_utf8("C:\\Program Files\\Marrowfen Connect\\marrowfen-connect.exe")),
            "\"C:\\Program Files\\Marrowfen Connect\\marrowfen-connect.exe\"");
  EXPECT_EQ(entry_text(APP, sysinfo::path_from_utf8("D:\\\u0160t\u011bp\u00e1n\\100%\\marrowfen-connect.exe")),
            "\"D:\\\u0160t\u011bp\u00e1n\\100%\\marrowfen-connect.exe\"");
  for (const char* bad : {"C:\\a\"b\\marrowfen-connect.exe", "C:\\new\nline\\marrowfen-connect.exe"}) {
    EXPECT_THROW(entry_text(APP, sysinfo::path_from_utf8(bad)), AutostartError) << bad;
  }
}

TEST(AutostartRunValue, EnableWritesTheValueAndDisableRemovesIt) {
  const auto program = sysinfo::path_from_utf8("C:\\Program Files\\Marrowfen Connect\\marrowfen-connect.exe");
  disable(APP);  // nothing there: fine
  EXPECT_FALSE(is_enabled(APP));

  enable(APP, program);
  EXPECT_TRUE(is_enabled(APP));
  EXPECT_EQ(run_value(), L"\"C:\\Program Files\\Marrowfen Connect\\marrowfen-connect.exe\"");
  enable(APP, sysinfo::path_from_utf8("C:\\Other\\marrowfen-connect.exe"));  // replaced, not added
  EXPECT_EQ(run_value(), L"\"C:\\Other\\marrowfen-connect.exe\"");

  disable(APP);
  EXPECT_FALSE(is_enabled(APP));
  EXPECT_EQ(run_value(), std::nullopt);
  disable(APP);
}

TEST(AutostartRunValue, SwitchedOffInTaskManagerCountsAsOffUntilEnabledAgain) {
  const auto program = sysinfo::path_from_utf8("C:\\Marrowfen\\marrowfen-connect.exe");
  enable(APP, program);
  set_task_manager_mark(0x02);
  EXPECT_TRUE(is_enabled(APP));
  set_task_manager_mark(0x03);
  EXPECT_FALSE(is_enabled(APP));
  EXPECT_TRUE(run_value().has_value());  // still there, only switched off
  set_task_manager_mark(0x03, 64);
  EXPECT_FALSE(is_enabled(APP));

  enable(APP, program);
  EXPECT_TRUE(is_enabled(APP));
  disable(APP);
}

}  // namespace
}  // namespace marrowfen::autostart
