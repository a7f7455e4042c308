#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <regex>

#include "platform/sysinfo/executable_path.h"
#include "platform/sysinfo/sysinfo.h"
#include "support/test_support.h"

namespace marrowfen::sysinfo {
namespace {

TEST(Sysinfo, NamesOfThisWindowsSystem) {
  EXPECT_EQ(os_name(), "windows");
  EXPECT_STREQ(line_end(), "\r\n");

  wchar_t buffer[256] = {};
  DWORD size = 256;
  ASSERT_TRUE(::GetComputerNameExW(ComputerNameDnsHostname, buffer, &size));
  EXPECT_FALSE(host_name().empty());
  EXPECT_EQ(host_name(), path_to_utf8(std::filesystem::path(std::wstring(buffer, size))));

  // The system, its release, the full version and the machine.
  const std::string description = os_description();
  EXPECT_TRUE(std::regex_match(description, std::regex(R"(Windows-(10|11|[0-9]+)-[0-9]+\.[0-9]+\.[0-9]+-(AMD64|ARM64|x86|ARM))")))
      << description;
}

TEST(Sysinfo, ExecutablePathIsThisProgram) {
  const auto path = executable_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(path->is_absolute()) << path->string();
  EXPECT_EQ(path->filename(), "sysinfo_test.exe");
  EXPECT_TRUE(std::filesystem::is_regular_file(*path)) << path->string();
}

TEST(Sysinfo, EnvironmentHomeAndPaths) {
  {
    testing::ScopedEnv set("MARROWFEN_SYSINFO_TEST", "v\u00e4lue \u6771");
    EXPECT_EQ(getenv("MARROWFEN_SYSINFO_TEST"), "v\u00e4lue \u6771");
  }
  {
    testing::ScopedEnv empty("MARROWFEN_SYSINFO_TEST", "");
    EXPECT_EQ(getenv("MARROWFEN_SYSINFO_TEST"), "");
  }
  EXPECT_EQ(getenv("MARROWFEN_SYSINFO_TEST"), std::nullopt);

  testing::ScopedEnv profile("USERPROFILE", "C:\\Users\\\u0160\u0101ra");
  EXPECT_EQ(home_dir(), std::filesystem::path(L"C:\\Users\\\u0160\u0101ra"));
  {
    testing::ScopedEnv appdata("APPDATA", "C:\\Users\\\u0160\u0101ra\\AppData\\Roaming");
    EXPECT_EQ(user_config_root(), std::filesystem::path(L"C:\\Users\\\u0160\u0101ra\\AppData\\Roaming"));
  }
  {
    testing::ScopedEnv appdata("APPDATA", "");
    EXPECT_EQ(user_config_root(), home_dir());
  }
  {
    // Neither APPDATA nor a profile variable: the shell's folder for roaming
    // application data, never a path relative to the working directory.
    testing::ScopedEnv appdata("APPDATA", std::nullopt), no_profile("USERPROFILE", std::nullopt),
        drive("HOMEDRIVE", std::nullopt), path("HOMEPATH", std::nullopt);
    wchar_t* roaming = nullptr;
    ASSERT_EQ(::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &roaming), S_OK);
    const std::filesystem::path expected(roaming);
    ::CoTaskMemFree(roaming);
    EXPECT_TRUE(user_config_root().is_absolute()) << user_config_root().string();
    EXPECT_EQ(user_config_root(), expected);
  }

  {
    testing::ScopedEnv local("LOCALAPPDATA", "D:\\State\\\u0160\u0101ra");
    EXPECT_EQ(user_state_dir("some-program", "Some Program"),
              std::filesystem::path(L"D:\\State\\\u0160\u0101ra\\Some Program"));
  }
  {
    testing::ScopedEnv local("LOCALAPPDATA", "");
    EXPECT_EQ(user_state_dir("some-program", "Some Program"), home_dir() / L"AppData" / L"Local" / L"Some Program");
  }
  {
    // Neither LOCALAPPDATA nor a profile: the shell's folder for local
    // application data.
    testing::ScopedEnv local("LOCALAPPDATA", std::nullopt), no_profile("USERPROFILE", std::nullopt),
        drive("HOMEDRIVE", std::nullopt), path("HOMEPATH", std::nullopt);
    wchar_t* known = nullptr;
    ASSERT_EQ(::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &known), S_OK);
    const std::filesystem::path expected = std::filesystem::path(known) / L"Some Program";
    ::CoTaskMemFree(known);
    EXPECT_EQ(user_state_dir("some-program", "Some Program"), expected);
  }

  // UTF-8 text and paths convert both ways without loss, astral letters included.
  const std::string text = "C:\\\u0160\u0101ra\\\U0001D504";
  EXPECT_EQ(path_to_utf8(path_from_utf8(text)), text);
  EXPECT_EQ(path_from_utf8(text).native(), std::wstring(L"C:\\\u0160\u0101ra\\\U0001D504"));
}

}  // namespace
}  // namespace marrowfen::sysinfo
