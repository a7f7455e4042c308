// Durable files on Windows: who may read them, and temporary files that a
// crash left behind.

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/fs/append_file.h"
#include "platform/fs/durable_file.h"
#include "support/test_support.h"

namespace marrowfen::files {
namespace {

namespace fs = std::filesystem;
using marrowfen::testing::read_file;
using marrowfen::testing::TempDir;

std::string sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "?";
  std::string narrow;
  for (const wchar_t* c = text; *c; ++c) narrow += static_cast<char>(*c);
  ::LocalFree(text);
  return narrow;
}

std::string user_sid() {
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  EXPECT_TRUE(::GetTokenInformation(token, TokenUser, buffer.data(), size, &size));
  ::CloseHandle(token);
  return sid_text(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

// Whether the DACL is protected from inheritance, and the SIDs it allows.
struct Access {
  bool protected_dacl = false;
  std::set<std::string> allowed;
  int denied_or_other = 0;
};

Access access_of(const fs::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  Access access;
  const DWORD status = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                               nullptr, &dacl, nullptr, &descriptor);
  EXPECT_EQ(status, static_cast<DWORD>(ERROR_SUCCESS)) << path.string();
  if (status != ERROR_SUCCESS) return access;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  access.protected_dacl = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      access.allowed.insert(sid_text(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart));
    } else {
      ++access.denied_or_other;
    }
  }
  ::LocalFree(descriptor);
  return access;
}

// Wine keeps a file's ACL as its Unix mode, which has no mark for "inherits
// nothing": there only the entries can be checked.
bool under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Under a parent that others may read (ProgramData, a shared override), what
// the program creates is for the user and SYSTEM only, inheriting nothing.
TEST(DurableFileTest, CreatedDirectoriesAndFilesAreForTheUserAndSystemOnly) {
  TempDir temp;
  const fs::path dir = temp / "shared" / "Marrowfen Connect";
  ensure_private_directory(dir);
  write_file_atomically(dir, "config.json", "config", "{}");
  write_file_atomically(dir, "config.json", "config", "{\"a\": 1}");
  EXPECT_EQ(read_file(dir / "config.json"), "{\"a\": 1}");

  const std::set<std::string> owner_and_system = {user_sid(), "S-1-5-18"};
  for (const fs::path& path : {temp / "shared", dir, dir / "config.json"}) {
    SCOPED_TRACE(path.string());
    const Access access = access_of(path);
    if (!under_wine()) EXPECT_TRUE(access.protected_dacl);
    EXPECT_EQ(access.allowed, owner_and_system);
    EXPECT_EQ(access.denied_or_other, 0);
  }
  // A directory that exists keeps its own.
  const Access before = access_of(temp.path());
  ensure_private_directory(temp.path());
  EXPECT_EQ(access_of(temp.path()).allowed, before.allowed);
}

// The same for the append file and lock file created in a directory that
// exists with inherited access (a shared parent, say).
TEST(DurableFileTest, AppendAndLockFilesAreForTheUserAndSystemOnly) {
  TempDir temp;
  AppendFile file(temp / "jobs.journal");
  file.append("one\n");
  std::optional<FileLock> lock = FileLock::try_claim(temp / "jobs.lock");
  ASSERT_TRUE(lock);
  const std::set<std::string> owner_and_system = {user_sid(), "S-1-5-18"};
  for (const fs::path& path : {temp / "jobs.journal", temp / "jobs.lock"}) {
    SCOPED_TRACE(path.string());
    const Access access = access_of(path);
    EXPECT_EQ(access.allowed, owner_and_system);
    EXPECT_EQ(access.denied_or_other, 0);
  }
}

void write_plain(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

void age(const fs::path& path, std::chrono::minutes by) {
  HANDLE file = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER ticks{};
  ticks.LowPart = now.dwLowDateTime;
  ticks.HighPart = now.dwHighDateTime;
  ticks.QuadPart -= static_cast<unsigned long long>(by.count()) * 60 * 10'000'000;
  FILETIME then{ticks.LowPart, ticks.HighPart};
  EXPECT_TRUE(::SetFileTime(file, nullptr, nullptr, &then));
  ::CloseHandle(file);
}

// Temporary files left by earlier processes, including one whose process id
// came back, never make a save fail; those left long ago are swept, those of a
// write in progress are not.
TEST(DurableFileTest, LeftoverTemporariesNeverBlockASaveAndStaleOnesAreSwept) {
  TempDir temp;
  const fs::path dir = temp.path();
  const std::string pid = std::to_string(::GetCurrentProcessId());
  for (int n = 0; n < 64; ++n) write_plain(dir / ("config-" + pid + "-" + std::to_string(n) + ".tmp"), "left");

  struct Leftover {
    const char* name;
    std::chrono::minutes age;
    bool held_open;
    bool swept;
  };
  const std::vector<Leftover> leftovers = {
      {"config-crashed.tmp", std::chrono::minutes(61), false, true},
      {"config-days-ago.tmp", std::chrono::minutes(3 * 24 * 60), false, true},
      {"config-just-now.tmp", std::chrono::minutes(1), false, false},
      {"config-old-but-open.tmp", std::chrono::minutes(120), true, false},
      {"remembered-login-old.tmp", std::chrono::minutes(120), false, false},
      {"config-old.tmp.keep", std::chrono::minutes(120), false, false},
  };
  std::vector<HANDLE> held;
  for (const auto& leftover : leftovers) {
    write_plain(dir / leftover.name, "left");
    age(dir / leftover.name, leftover.age);
    if (leftover.held_open)
      held.push_back(::CreateFileW((dir / leftover.name).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
  }

  write_file_atomically(dir, "config.json", "config", "saved");
  EXPECT_EQ(read_file(dir / "config.json"), "saved");
  for (const auto& leftover : leftovers) EXPECT_EQ(fs::exists(dir / leftover.name), !leftover.swept) << leftover.name;
  for (HANDLE handle : held) ::CloseHandle(handle);

  // Only the leftovers remain beside the file: the save's own temporary is gone.
  int temporaries = 0;
  for (const auto& entry : fs::directory_iterator(dir)) temporaries += entry.path().extension() == ".tmp";
  EXPECT_EQ(temporaries, 64 + 3);
}

}  // namespace
}  // namespace marrowfen::files
