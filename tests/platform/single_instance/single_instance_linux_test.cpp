// One desktop per user, claimed in process. Without a runtime directory the
// claim lives in the user's own cache directory: another local user cannot
// take its place first, as they could a name under /tmp.

#include "platform/single_instance/single_instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace marrowfen::instance {
namespace {

namespace fs = std::filesystem;
using marrowfen::testing::ScopedEnv;
using marrowfen::testing::TempDir;

// The claim's directories under `cache`, named for the program and this computer.
std::vector<fs::path> claim_dirs(const fs::path& cache, const std::string& name) {
  std::vector<fs::path> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(cache, error)) {
    const std::string file = entry.path().filename().string();
    if (file == name || file.rfind(name + "-", 0) == 0) found.push_back(entry.path());
  }
  return found;
}

// A user without a runtime directory (su, cron, a container), whose home is
// `home`. The program's name is one of the test's own, so that a desktop of
// this machine's is left alone.
class SingleInstanceWithoutRuntimeDir : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv runtime{"XDG_RUNTIME_DIR", std::nullopt};
  ScopedEnv home_env{"HOME", home.path().string()};
  const std::string name = "mf-instance-" + std::to_string(::getpid());
};

TEST_F(SingleInstanceWithoutRuntimeDir, ASecondStartAsksTheFirstToShowItself) {
  TempDir elsewhere;
  struct Case {
    const char* name;
    std::optional<std::string> cache_home;
    fs::path cache;
  };
  const Case cases[] = {
      {"no XDG_CACHE_HOME", std::nullopt, home / ".cache"},
      {"XDG_CACHE_HOME", elsewhere.path().string(), elsewhere.path()},
      {"a relative XDG_CACHE_HOME counts as none", "relative/cache", home / ".cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv cache_env("XDG_CACHE_HOME", c.cache_home);
    std::atomic<int> shown{0};
    auto first = SingleInstance::claim(name, [&](Request) { ++shown; });
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(SingleInstance::claim(name, [](Request) {}), nullptr);
    EXPECT_TRUE(testing::eventually([&] { return shown == 1; }, 10));

    const auto dirs = claim_dirs(c.cache, name);
    ASSERT_EQ(dirs.size(), 1u);
    struct stat info {};
    ASSERT_EQ(::lstat(dirs[0].c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_FALSE(fs::exists(fs::path("/tmp") / (name + "-" + std::to_string(::getuid()))));

    // Once the first has ended, the next start holds the claim.
    first.reset();
    EXPECT_NE(SingleInstance::claim(name, [](Request) {}), nullptr);
  }
}

// Another local user makes the place under /tmp that the claim once used
// first: the claim never looks there, so a second desktop still ends.
TEST_F(SingleInstanceWithoutRuntimeDir, AnotherUsersDirectoryUnderTmpTakesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a directory that another user owns";
  const fs::path planted = fs::path("/tmp") / (name + "-" + std::to_string(::getuid()));
  ASSERT_EQ(::mkdir(planted.c_str(), 0700), 0) << planted;
  struct Removed {
    fs::path path;
    ~Removed() { fs::remove(path); }
  } removed{planted};
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  ScopedEnv cache_env("XDG_CACHE_HOME", std::nullopt);

  auto first = SingleInstance::claim(name, [](Request) {});
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(SingleInstance::claim(name, [](Request) {}), nullptr) << "two desktops of one user would run side by side";
}

}  // namespace
}  // namespace marrowfen::instance
