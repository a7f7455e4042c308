#include "platform/sysinfo/sysinfo.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "support/test_support.h"

namespace marrowfen::sysinfo {
namespace {

TEST(Sysinfo, NamesOfThisLinuxSystem) {
  EXPECT_EQ(os_name(), "linux");
  EXPECT_STREQ(line_end(), "\n");
  EXPECT_FALSE(host_name().empty());

  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  const std::string description = os_description();
  const std::string expected_start = std::string("Linux-") + names.release + "-" + names.machine + "-with-glibc";
  EXPECT_EQ(description.rfind(expected_start, 0), 0u) << description;
  EXPECT_EQ(description.find_first_of(" \n"), std::string::npos) << description;
}

TEST(Sysinfo, EnvironmentAndHome) {
  {
    testing::ScopedEnv set("MARROWFEN_SYSINFO_TEST", "value");
    EXPECT_EQ(getenv("MARROWFEN_SYSINFO_TEST"), "value");
  }
  {
    testing::ScopedEnv empty("MARROWFEN_SYSINFO_TEST", "");
    EXPECT_EQ(getenv("MARROWFEN_SYSINFO_TEST"), "");
  }
  EXPECT_EQ(getenv("MARROWFEN_SYSINFO_TEST"), std::nullopt);

  {
    testing::ScopedEnv home("HOME", "/tmp/somewhere else");
    EXPECT_EQ(home_dir(), std::filesystem::path("/tmp/somewhere else"));
  }
  testing::ScopedEnv no_home("HOME", std::nullopt);
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(home_dir(), std::filesystem::path(entry->pw_dir));
}

TEST(Sysinfo, StateDirectory) {
  testing::ScopedEnv home("HOME", "/home/pat");
  {
    testing::ScopedEnv state("XDG_STATE_HOME", "/var/tmp/state");
    EXPECT_EQ(user_state_dir("some-program", "Some Program"), std::filesystem::path("/var/tmp/state/some-program"));
  }
  for (const std::optional<std::string>& unset : {std::optional<std::string>(""), std::optional<std::string>()}) {
    testing::ScopedEnv state("XDG_STATE_HOME", unset);
    EXPECT_EQ(user_state_dir("some-program", "Some Program"),
              std::filesystem::path("/home/pat/.local/state/some-program"));
  }
}

}  // namespace
}  // namespace marrowfen::sysinfo
