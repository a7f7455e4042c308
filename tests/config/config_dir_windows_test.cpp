// Where the configuration directory lies on Windows, and the files written
// there: wide-character paths (an APPDATA with letters outside any code page)
// and CR LF line ends.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/config_store.h"
#include "platform/sysinfo/sysinfo.h"
#include "support/test_support.h"
#include "support/vault_support.h"

namespace marrowfen::config {
namespace {

namespace fs = std::filesystem;
using marrowfen::testing::read_file;
using marrowfen::testing::ScopedEnv;
using marrowfen::testing::ScopedMemoryVault;
using marrowfen::testing::TempDir;

// On Windows a path built from a narrow string is read in the active code page, which would garble
// letters outside it. Expected paths are therefore converted from UTF-8 explicitly.
fs::path utf8_path(const std::string& text) { return sysinfo::path_from_utf8(text); }

TEST(ConfigDirTest, EnvironmentRules) {
  struct Case {
    const char* name;
    std::optional<std::string> override_dir;
    std::optional<std::string> appdata;
    fs::path expected;
  };
  // An empty variable counts as unset, and the fallback without APPDATA is the home directory
  // itself. The override is used as it is; the other two get the application's folder name
  // appended.
  const std::vector<Case> cases = {
      {"override taken verbatim", "D:\\srv\\mc", "C:\\Roaming", utf8_path("D:\\srv\\mc")},
      {"relative override stays relative", "conf\\mc", std::nullopt, utf8_path("conf\\mc")},
      {"empty override falls back to APPDATA", "", "C:\\Roaming", utf8_path("C:\\Roaming\\Marrowfen Connect")},
      {"APPDATA taken verbatim", std::nullopt, "~\\Roaming\\", utf8_path("~\\Roaming\\Marrowfen Connect")},
      {"APPDATA outside the code page", std::nullopt, "C:\\Users\\\u0160\u0101ra \u6771\\AppData\\Roaming",
       utf8_path("C:\\Users\\\u0160\u0101ra \u6771\\AppData\\Roaming\\Marrowfen Connect")},
      {"no APPDATA means the home directory", "", std::nullopt, utf8_path("C:\\Users\\u\\Marrowfen Connect")},
      {"empty APPDATA means the home directory", std::nullopt, "", utf8_path("C:\\Users\\u\\Marrowfen Connect")},
  };
  // Fixes the home directory for the last two rows, so they do not depend on the account running
  // the test.
  ScopedEnv home("USERPROFILE", "C:\\Users\\u");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv override_dir("MARROWFEN_CONNECT_CONFIG_DIR", c.override_dir);
    ScopedEnv appdata("APPDATA", c.appdata);
    EXPECT_EQ(config_dir(), c.expected);
  }
}

// Takes one configuration through save, load, replacement and clear in a directory whose name no
// single code page covers.
TEST(ConfigDirTest, SavesUnderAnAppdataOutsideTheCodePageWithCrLf) {
  TempDir temp;
  // This directory is not created here, so save has to make it along with the folder below it. The
  // last character lies beyond U+FFFF and takes two wide characters in a Windows path.
  const std::string root = sysinfo::path_to_utf8(temp.path()) + "\\\u0160\u0101ra \u6771 \U0001F5A8";
  // An override from the surrounding environment would win over APPDATA and bypass the path under
  // test.
  ScopedEnv override_dir("MARROWFEN_CONNECT_CONFIG_DIR", std::nullopt);
  ScopedEnv appdata("APPDATA", root);
  // Must be in place before the first save, which stores the token as well as the file.
  ScopedMemoryVault vault;

  const AgentConfig config{"https://connect.example", "agent-7", "Lager S\u00fcd", "wh-1", "ops@example.com",
                           "admin"};
  config.save("tok");
  const fs::path file = utf8_path(root) / "Marrowfen Connect" / "config.json";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(read_file(file),
            "{\r\n"
            "  \"server_url\": \"https://connect.example\",\r\n"
            "  \"agent_id\": \"agent-7\",\r\n"
            "  \"warehouse\": \"Lager S\\u00fcd\",\r\n"
            "  \"warehouse_id\": \"wh-1\",\r\n"
            "  \"account_email\": \"ops@example.com\",\r\n"
            "  \"role\": \"admin\"\r\n"
            "}");
  EXPECT_EQ(AgentConfig::load(), config);

  // A second save replaces the file in place.
  AgentConfig renamed = config;
  // Server and agent id stay the same, so both saves share one credential key.
  renamed.warehouse = "Nord";
  renamed.save("tok-2");
  EXPECT_EQ(AgentConfig::load(), renamed);
  EXPECT_FALSE(fs::exists(utf8_path(root) / "Marrowfen Connect" / "config.tmp"));

  // Called on the first object although the file now holds the renamed one: clear does not depend
  // on the file's content matching the object.
  config.clear();
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace marrowfen::config
