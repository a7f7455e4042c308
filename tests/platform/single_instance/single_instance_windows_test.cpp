// The one-desktop lock and channel on Windows: open to this user only, named
// after the account and not its name, never sharing a pipe name that another
// process took first, and asking the first copy as a client that can be
// identified but not impersonated.

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <string>

#include "platform/single_instance/single_instance.h"
#include "platform/windows/instance_identity.h"

namespace marrowfen::instance {
namespace {

const std::string NAME = "marrowfen-connect-windows-test";

bool under_wine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

windows::InstanceIdentity me() {
  const auto identity = windows::current_instance_identity();
  if (!identity) throw std::runtime_error("this process's token cannot be read");
  return *identity;
}

// The DACL of an object: whether it is protected from inheritance, and its
// entries as SDDL text.
struct Dacl {
  bool is_protected = false;
  int entries = -1;
  std::wstring text;
};

Dacl dacl_of(HANDLE object) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  Dacl result;
  if (::GetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                        &descriptor) != ERROR_SUCCESS) {
    return result;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  result.is_protected = (control & SE_DACL_PROTECTED) != 0;
  result.entries = dacl ? dacl->AceCount : -1;
  wchar_t* text = nullptr;
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                             &text, nullptr)) {
    result.text = text;
    ::LocalFree(text);
  }
  ::LocalFree(descriptor);
  return result;
}

TEST(SingleInstanceWindows, TheChannelAndTheLockAdmitThisUserOnly) {
  auto claim = SingleInstance::claim(NAME, [](Request) {});
  ASSERT_NE(claim, nullptr);
  const auto identity = me();
  const std::wstring only_me = L"D:P(A;;GA;;;" + identity.sid + L")";

  HANDLE pipe = ::CreateFileW(windows::instance_pipe_path(NAME, identity).c_str(), GENERIC_WRITE | READ_CONTROL, 0,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << ::GetLastError();
  const Dacl pipe_dacl = dacl_of(pipe);
  ::CloseHandle(pipe);
  EXPECT_TRUE(pipe_dacl.is_protected) << pipe_dacl.text.c_str();
  EXPECT_EQ(pipe_dacl.entries, 1) << pipe_dacl.text.c_str();
  // GA reads back as the pipe's own rights.
  EXPECT_NE(pipe_dacl.text.find(L";;;" + identity.sid + L")"), std::wstring::npos) << pipe_dacl.text.c_str();

  HANDLE mutex = ::OpenMutexW(READ_CONTROL, FALSE, (L"Local\\" + windows::instance_object_name(NAME, identity)).c_str());
  ASSERT_NE(mutex, nullptr) << ::GetLastError();
  const Dacl mutex_dacl = dacl_of(mutex);
  ::CloseHandle(mutex);
  EXPECT_TRUE(mutex_dacl.is_protected) << mutex_dacl.text.c_str();
  EXPECT_EQ(mutex_dacl.entries, 1) << mutex_dacl.text.c_str();
  EXPECT_NE(mutex_dacl.text.find(L";;;" + identity.sid + L")"), std::wstring::npos) << mutex_dacl.text.c_str();
}

// Accounts whose names collide once a name is made to fit an object name, or
// that share a name across domains, and one account in two sessions.
TEST(SingleInstanceWindows, NamesKeepAccountsAndSessionsApart) {
  const windows::InstanceIdentity identities[] = {
      {L"S-1-5-21-1004336348-1177238915-682003330-1001", 1},  // PC\jürgen
      {L"S-1-5-21-1004336348-1177238915-682003330-1002", 1},  // PC\j_rgen
      {L"S-1-5-21-3623811015-3361044348-30300820-1013", 1},   // DOMAIN\bob
      {L"S-1-5-21-1004336348-1177238915-682003330-1003", 1},  // PC\bob
      {L"S-1-5-21-1004336348-1177238915-682003330-1003", 2},  // PC\bob, signed in twice
  };
  std::set<std::wstring> names;
  for (const auto& identity : identities) {
    const std::wstring pipe = windows::instance_pipe_path("marrowfen-connect", identity);
    names.insert(pipe);
    // A pipe's name is at most 256 characters and has no further backslash.
    EXPECT_LE(pipe.size(), 256u);
    EXPECT_EQ(pipe.find(L'\\', std::wstring(L"\\\\.\\pipe\\").size()), std::wstring::npos);
  }
  EXPECT_EQ(names.size(), std::size(identities));
}

TEST(SingleInstanceWindows, APipeOfTheNameMadeFirstIsNeverJoined) {
  const std::wstring path = windows::instance_pipe_path(NAME, me());
  // Someone else's pipe of the name, with room for more instances, waiting for a client.
  HANDLE taken = ::CreateNamedPipeW(path.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE,
                                    PIPE_UNLIMITED_INSTANCES, 0, 64, 0, nullptr);
  ASSERT_NE(taken, INVALID_HANDLE_VALUE) << ::GetLastError();
  OVERLAPPED waiting{};
  waiting.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::ConnectNamedPipe(taken, &waiting);

  // The program still starts, and its claim ends at once (as after Quit),
  // whichever instance of the name a client would reach.
  auto claim = SingleInstance::claim(NAME, [](Request) {});
  ASSERT_NE(claim, nullptr);
  auto ending = std::async(std::launch::async, [&] { claim.reset(); });
  const bool in_time = ending.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!in_time) {
    // A client lets a listener that waits for one go, so that the test ends.
    HANDLE client = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (client != INVALID_HANDLE_VALUE) ::CloseHandle(client);
  }
  ending.get();
  EXPECT_TRUE(in_time) << "the claim's end waited on a pipe that is not its own";

  // One client reaches the pipe that was there first; there is no second
  // instance, of the claim's, for another.
  claim = SingleInstance::claim(NAME, [](Request) {});
  ASSERT_NE(claim, nullptr);
  HANDLE first_client = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(first_client, INVALID_HANDLE_VALUE) << ::GetLastError();
  HANDLE second_client = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  const DWORD second_error = ::GetLastError();
  const bool joined = second_client != INVALID_HANDLE_VALUE;
  for (HANDLE handle : {first_client, second_client}) {
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
  claim.reset();
  ::CloseHandle(taken);
  ::CloseHandle(waiting.hEvent);
  if (joined && under_wine()) {
    GTEST_SKIP() << "Wine ignores FILE_FLAG_FIRST_PIPE_INSTANCE (and an instance count that differs from the "
                    "first instance's), so a pipe of the name made first is joined here";
  }
  EXPECT_FALSE(joined) << "a client reached an instance that the claim added";
  EXPECT_EQ(second_error, static_cast<DWORD>(ERROR_PIPE_BUSY));
}

// The first copy is only told who asks; it could not act as them.
TEST(SingleInstanceWindows, AClientCanBeIdentifiedButNotImpersonated) {
  const auto identity = me();
  // This test plays the first copy: the lock, and the pipe in its place.
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, (L"Local\\" + windows::instance_object_name(NAME, identity)).c_str());
  ASSERT_NE(mutex, nullptr);
  HANDLE pipe = ::CreateNamedPipeW(windows::instance_pipe_path(NAME, identity).c_str(),
                                   PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE, PIPE_TYPE_BYTE, 1, 0, 64, 0,
                                   nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  auto asked = std::async(std::launch::async, [] { return SingleInstance::request_quit(NAME); });
  // The client may have connected, written and gone before the wait began
  // (on a busy machine): what it wrote is still there to read.
  const bool connected = ::ConnectNamedPipe(pipe, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED ||
                         ::GetLastError() == ERROR_NO_DATA;
  char buffer[16];
  DWORD got = 0;
  const bool read = connected && ::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr);
  SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
  bool impersonated = false;
  if (read && ::ImpersonateNamedPipeClient(pipe)) {
    HANDLE token = nullptr;
    if (::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
      DWORD size = 0;
      impersonated = ::GetTokenInformation(token, TokenImpersonationLevel, &level, sizeof level, &size);
      ::CloseHandle(token);
    }
    ::RevertToSelf();
  }
  ::DisconnectNamedPipe(pipe);
  ::CloseHandle(pipe);
  ::CloseHandle(mutex);
  EXPECT_TRUE(asked.get());
  ASSERT_TRUE(read);
  EXPECT_EQ(std::string(buffer, got), "quit\n");
  ASSERT_TRUE(impersonated);
  if (level == SecurityImpersonation && under_wine()) {
    GTEST_SKIP() << "Wine ignores the impersonation level a pipe's client asks for (SECURITY_SQOS_PRESENT | "
                    "SECURITY_IDENTIFICATION): its pipe servers may always impersonate the client";
  }
  EXPECT_EQ(level, SecurityIdentification);
}

}  // namespace
}  // namespace marrowfen::instance
