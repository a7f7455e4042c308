// What the console hands a running command on Windows: the window closed, the
// user logging off, the system shutting down take the Ctrl-C road within the
// time Windows allows; the output code page the command switched is put back
// when it ends. Each case runs console_probe in a process of its own.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

struct Outcome {
  DWORD status = 0;
  std::string output;
};

std::filesystem::path probe_path() {
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(self).parent_path() / L"console_probe.exe";
}

Outcome run_probe(const std::wstring& arguments) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  EXPECT_TRUE(::CreatePipe(&read_end, &write_end, &inherit, 0));
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = write_end;
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  std::wstring command = L"\"" + probe_path().native() + L"\" " + arguments;
  PROCESS_INFORMATION process{};
  Outcome outcome;
  const bool started = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                        &startup, &process);
  ::CloseHandle(write_end);
  EXPECT_TRUE(started) << ::GetLastError();
  if (started) {
    char buffer[256];
    DWORD got = 0;
    while (::ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) outcome.output.append(buffer, got);
    EXPECT_EQ(::WaitForSingleObject(process.hProcess, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    ::GetExitCodeProcess(process.hProcess, &outcome.status);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
  }
  ::CloseHandle(read_end);
  std::string clean;
  for (char c : outcome.output)
    if (c != '\r') clean += c;
  outcome.output = clean;
  return outcome;
}

TEST(ConsoleEvents, ClosingLogoffAndShutdownTakeTheCtrlCRoad) {
  struct Case {
    const wchar_t* event;
    const char* output;
  };
  const std::vector<Case> cases = {
      {L"close", "Stopping\ncleaned up\n"},
      {L"logoff", "Stopping\ncleaned up\n"},
      {L"shutdown", "Stopping\ncleaned up\n"},
      {L"break", "Stopping\ncleaned up\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::filesystem::path(c.event).string());
    const Outcome outcome = run_probe(std::wstring(c.event) + L" 300");
    EXPECT_EQ(outcome.output, c.output);
    EXPECT_EQ(outcome.status, 0u);
  }
}

// Windows tells a program that loads user32.dll of a logoff or shutdown only
// through its top-level windows.
TEST(ConsoleEvents, TheSessionsEndTakesTheSameRoad) {
  const Outcome outcome = run_probe(L"endsession 300");
  if (outcome.output == "no session window\n") GTEST_SKIP() << "no top-level window can be made here";
  EXPECT_EQ(outcome.output, "Stopping\ncleaned up\n");
  EXPECT_EQ(outcome.status, 0u);
}

TEST(ConsoleEvents, ACleanUpLongerThanWindowsAllowsEndsWithStatusZeroWithinTheGrace) {
  const ULONGLONG start = ::GetTickCount64();
  const Outcome outcome = run_probe(L"close 60000");
  EXPECT_EQ(outcome.output, "Stopping\n");
  EXPECT_EQ(outcome.status, 0u);
  EXPECT_LT(::GetTickCount64() - start, 20000u);  // ended by the handler, not by the clean-up
}

TEST(ConsoleEvents, TheOutputCodePageIsPutBackWhenTheCommandEnds) {
  // Run from a pipe the test has no console: it gets one of its own, which the
  // probe shares.
  if (::GetConsoleOutputCP() == 0) ::AllocConsole();
  const UINT before = ::GetConsoleOutputCP();
  if (before == 0) GTEST_SKIP() << "no console: " << ::GetLastError();
  const UINT earlier = before == 437 ? 1252 : 437;
  if (!::SetConsoleOutputCP(earlier)) GTEST_SKIP() << "code page " << earlier << " cannot be set: " << ::GetLastError();
  const Outcome outcome = run_probe(L"codepage");
  EXPECT_EQ(outcome.output, "65001\n");
  EXPECT_EQ(outcome.status, 0u);
  EXPECT_EQ(::GetConsoleOutputCP(), earlier);
  ::SetConsoleOutputCP(before);
}

}  // namespace
