// Where the configuration directory lies on Linux.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/config_store.h"
#include "support/test_support.h"

namespace marrowfen::config {
namespace {

namespace fs = std::filesystem;
using marrowfen::testing::ScopedEnv;

// Pins the order in which the directory is chosen: the override first, then XDG_CONFIG_HOME, then
// .config under HOME. Only the last two get the application's folder name appended.
TEST(ConfigDirTest, EnvironmentRules) {
  struct Case {
    const char* name;
    std::optional<std::string> override_dir;
    std::optional<std::string> xdg_config_home;
    fs::path expected;
  };
  // An empty variable counts as an unset one. A trailing slash, as in "~/xdg/", does not lead to a
  // doubled separator.
  const std::vector<Case> cases = {
      {"override taken verbatim", "/srv/mc", "/xdg", "/srv/mc"},
      {"override with a tilde is not expanded", "~/mc", std::nullopt, "~/mc"},
      {"relative override stays relative", "conf/mc", std::nullopt, "conf/mc"},
      {"empty override falls back to XDG", "", "/xdg", "/xdg/Marrowfen Connect"},
      {"XDG taken verbatim", std::nullopt, "~/xdg/", "~/xdg/Marrowfen Connect"},
      {"empty XDG means ~/.config", std::nullopt, "", "/home/u/.config/Marrowfen Connect"},
      {"no XDG means ~/.config", "", std::nullopt, "/home/u/.config/Marrowfen Connect"},
  };
  ScopedEnv home("HOME", "/home/u");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are set for every row, so values from the environment of whoever runs the
    // test cannot decide the result.
    ScopedEnv override_dir("MARROWFEN_CONNECT_CONFIG_DIR", c.override_dir);
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg_config_home);
    EXPECT_EQ(config_dir(), c.expected);
  }
}

}  // namespace
}  // namespace marrowfen::config
