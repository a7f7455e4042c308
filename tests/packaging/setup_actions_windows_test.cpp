// The installer's helper: the running copies of one installation end through
// their own stop first and by their handle after, other programs never; an
// all-users program folder gets its ACL.

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/windows/utf16.h"
#include "setup_actions_windows.h"
#include "support/test_support.h"

namespace marrowfen::setup {
namespace {

namespace fs = std::filesystem;

bool under_wine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// Paths built into the tests are the build machine's, which Wine serves as drive Z:.
std::wstring windows_path(const std::string& path) {
  std::wstring wide = windows::widen(path[0] == '/' ? "Z:" + path : path);
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  return wide;
}

// instance-probe.exe under the name of one of the programs, started in the
// background: it holds one claim and ends by itself on a quit request.
class Copy {
 public:
  Copy(const fs::path& program, const std::string& claim_name, int seconds) {
    fs::create_directories(program.parent_path());
    fs::copy_file(windows_path(INSTANCE_PROBE_PATH), program, fs::copy_options::overwrite_existing);
    std::wstring command = L"\"" + program.wstring() + L"\" " + windows::widen(claim_name) + L" " +
                           std::to_wstring(seconds);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started{};
    if (::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                         &startup, &started)) {
      ::CloseHandle(started.hThread);
      _process = started.hProcess;
    }
  }
  ~Copy() {
    if (!_process) return;
    ::TerminateProcess(_process, 9);
    ::WaitForSingleObject(_process, 5000);
    ::CloseHandle(_process);
  }
  bool started() const { return _process != nullptr; }
  // The exit status once ended, or none while it runs.
  std::optional<DWORD> status() const {
    DWORD code = STILL_ACTIVE;
    if (!_process || ::WaitForSingleObject(_process, 0) != WAIT_OBJECT_0) return std::nullopt;
    ::GetExitCodeProcess(_process, &code);
    return code;
  }

 private:
  HANDLE _process = nullptr;
};

// Waits until `copies` processes run from `bin`.
bool wait_for_copies(const fs::path& bin, std::size_t copies) {
  for (int i = 0; i < 200; ++i) {
    if (running_copies(bin.wstring()).size() >= copies) return true;
    ::Sleep(25);
  }
  return false;
}

TEST(SetupActions, AnInstallationsCopiesEndThroughTheirOwnStopFirstAndOthersRunOn) {
  ::marrowfen::testing::TempDir dir;
  const fs::path bin = dir / "Marrowfen Connect" / "bin";
  // The desktop, a console copy that is not the desktop, and the same
  // program of another installation.
  Copy desktop(bin / "marrowfen-connect-desktop.exe", DESKTOP_INSTANCE_NAME, 60);
  ASSERT_TRUE(desktop.started());
  ASSERT_TRUE(wait_for_copies(bin, 1));
  Copy console(bin / "marrowfen-connect.exe", "marrowfen-connect-console", 60);
  Copy elsewhere(dir / "Other" / "bin" / "marrowfen-connect.exe", "marrowfen-connect-elsewhere", 60);
  ASSERT_TRUE(console.started() && elsewhere.started());
  ASSERT_TRUE(wait_for_copies(bin, 2));
  ASSERT_TRUE(wait_for_copies(dir / "Other" / "bin", 1));

  std::vector<std::wstring> said;
  StopOptions options;
  options.wait_ms = 10000;
  options.say = [&](const std::wstring& text) { said.push_back(text); };
  EXPECT_TRUE(stop_installation(bin.wstring(), options));

  // The desktop took the quit request (status 0); the console copy, which
  // has no console here to be asked through, was ended by its handle (1).
  EXPECT_EQ(desktop.status(), std::optional<DWORD>(0));
  EXPECT_EQ(console.status(), std::optional<DWORD>(1));
  EXPECT_FALSE(elsewhere.status().has_value()) << "a program of another folder was ended";
  EXPECT_TRUE(running_copies(bin.wstring()).empty());
  std::string log;
  for (const auto& line : said) log += windows::narrow(line) + "\n";
  EXPECT_NE(log.find("Asked the desktop"), std::string::npos) << log;
  EXPECT_NE(log.find("ended by itself"), std::string::npos) << log;

  // Nothing left to end.
  said.clear();
  EXPECT_TRUE(stop_installation(bin.wstring(), options));
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0], L"No copy of this installation is running.");
}

TEST(SetupActions, AnAllUsersFolderGetsItsOwnProtectedAcl) {
  ::marrowfen::testing::TempDir dir;
  for (const fs::path folder : {dir / "new" / "Marrowfen Connect", dir / "existing"}) {
    if (folder.filename() == "existing") fs::create_directories(folder);
    ASSERT_EQ(protect_program_folder(folder.wstring()), static_cast<DWORD>(ERROR_SUCCESS)) << folder;
    ASSERT_TRUE(fs::is_directory(folder));
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    ASSERT_EQ(::GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                      &dacl, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(descriptor, &control, &revision);
    wchar_t* text = nullptr;
    ::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                           &text, nullptr);
    const std::wstring sddl = text ? text : L"";
    if (text) ::LocalFree(text);
    ::LocalFree(descriptor);
    if ((control & SE_DACL_PROTECTED) == 0 && under_wine()) {
      GTEST_SKIP() << "Wine keeps no ACL on files: it maps the DACL it is given to the Unix mode bits and reads "
                      "back one made from them (here "
                   << windows::narrow(sddl) << ")";
    }
    EXPECT_NE(control & SE_DACL_PROTECTED, 0) << windows::narrow(sddl);
    EXPECT_EQ(sddl, L"D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)") << folder;
  }
}

}  // namespace
}  // namespace marrowfen::setup
