// The entry point on Windows as a black box: the probe built from it
// (entry_probe.cpp, beside this program) started with a command line beyond
// ASCII gets its arguments as UTF-8, and its log lines carry Windows' local
// time in the headless format.

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "marrowfen/version.h"
#include "support/test_support.h"

namespace marrowfen::cli {
namespace {

struct ProbeResult {
  DWORD status = 0;
  std::string out, err;  // with CR LF line ends as LF
};

std::string lf_lines(std::string text) {
  for (size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos;) text.erase(at, 1);
  return text;
}

HANDLE inheritable_file(const std::filesystem::path& path) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

// Runs the probe with `arguments` (the command line after the program's name,
// in UTF-16 as Windows keeps it) and PROBE_MODE `mode`, to its end.
ProbeResult run_probe(const std::wstring& arguments, const std::string& mode) {
  wchar_t self[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::filesystem::path probe = std::filesystem::path(std::wstring(self, length)).parent_path() / ENTRY_PROBE_PATH;
  testing::TempDir dir;
  testing::ScopedEnv probe_mode("PROBE_MODE", mode);
  testing::ScopedEnv config("MARROWFEN_CONNECT_CONFIG_DIR", (dir / "config").string());
  ProbeResult result;
  HANDLE out = inheritable_file(dir / "out"), err = inheritable_file(dir / "err");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = out;
  startup.hStdError = err;
  std::wstring line = L"\"" + probe.wstring() + L"\" " + arguments;
  PROCESS_INFORMATION process{};
  const bool started =
      ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
  const DWORD start_error = ::GetLastError();
  ::CloseHandle(out);
  ::CloseHandle(err);
  if (!started) {
    ADD_FAILURE() << "cannot start " << probe << ": error " << start_error;
    return result;
  }
  if (::WaitForSingleObject(process.hProcess, 30000) != WAIT_OBJECT_0) {
    ::TerminateProcess(process.hProcess, 99);
    ::WaitForSingleObject(process.hProcess, 5000);
    ADD_FAILURE() << "the probe did not end within 30 s";
  }
  ::GetExitCodeProcess(process.hProcess, &result.status);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  result.out = lf_lines(testing::read_file(dir / "out"));
  result.err = lf_lines(testing::read_file(dir / "err"));
  return result;
}

TEST(ProgramArguments, BeyondAsciiReachTheHandlerAsUtf8) {
  const struct {
    std::wstring arguments;
    std::string echoed;
  } cases[] = {
      {L"login --email=j\u00fcrgen@b\u00fcro.example --server https://dr\u00fccker.example",
       "verbose=0 command='login' server='https://dr\xc3\xbc" "cker.example' email='j\xc3\xbcrgen@b\xc3\xbcro.example' "
       "name=none warehouse_id=none code=none"},
      // Blanks inside quotes, CJK, and a character beyond the BMP (a surrogate pair in UTF-16).
      {L"pair --server=http://127.0.0.1:1 --code \u00c5\u00c4\u00d6-1 --name \"B\u00fcro \u6771\u4eac \U0001F5A8\"",
       "verbose=0 command='pair' server='http://127.0.0.1:1' email=none "
       "name='B\xc3\xbcro \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x96\xa8' warehouse_id=none code='\xc3\x85\xc3\x84\xc3\x96-1'"},
      {L"--verbose login --email \u0436@\u043f\u0440\u0438\u043c\u0435\u0440.example --name=",
       std::string("verbose=1 command='login' server='") + BUILT_IN_SERVER_URL +
           "' email='\xd0\xb6@\xd0\xbf\xd1\x80\xd0\xb8\xd0\xbc\xd0\xb5\xd1\x80.example' name='' warehouse_id=none "
           "code=none"},
  };
  for (const auto& c : cases) {
    const ProbeResult result = run_probe(c.arguments, "echo");
    EXPECT_EQ(result.status, 0u) << result.err;
    EXPECT_EQ(result.out, c.echoed + "\n");
  }
}

// The moment of a log line's time stamp, in 100 ns steps as a FILETIME counts.
ULONGLONG moment(const SYSTEMTIME& time) {
  FILETIME file;
  ::SystemTimeToFileTime(&time, &file);
  return (static_cast<ULONGLONG>(file.dwHighDateTime) << 32) | file.dwLowDateTime;
}

TEST(ProgramLogging, LinesCarryTheLocalTimeOfWindows) {
  SYSTEMTIME before, after;
  ::GetLocalTime(&before);
  const ProbeResult result = run_probe(L"run", "throw-outside");
  ::GetLocalTime(&after);
  EXPECT_EQ(result.status, 1u) << result.err;

  const std::regex line(R"((\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d),(\d{3}) INFO marrowfen_connect: Discovered )"
                        R"(local printer Bay\\x1b\]0;owned\\x07\\nINFO marrowfen_connect: forged at )"
                        R"(http://10\.0\.0\.7:8100\.\n)");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(result.err, match, line)) << result.err;
  EXPECT_EQ(match.position(0), 0) << result.err;
  SYSTEMTIME stamped{};
  stamped.wYear = static_cast<WORD>(std::stoi(match[1]));
  stamped.wMonth = static_cast<WORD>(std::stoi(match[2]));
  stamped.wDay = static_cast<WORD>(std::stoi(match[3]));
  stamped.wHour = static_cast<WORD>(std::stoi(match[4]));
  stamped.wMinute = static_cast<WORD>(std::stoi(match[5]));
  stamped.wSecond = static_cast<WORD>(std::stoi(match[6]));
  stamped.wMilliseconds = static_cast<WORD>(std::stoi(match[7]));
  // Within the run, give or take the clock's step.
  constexpr ULONGLONG STEP = 20 * 10000;  // 20 ms
  EXPECT_GE(moment(stamped) + STEP, moment(before)) << match[0];
  EXPECT_LE(moment(stamped), moment(after) + STEP) << match[0];
  EXPECT_THAT(result.err, ::testing::EndsWith("marrowfen-connect: error: Printer said \\x1b[2J\\r\\nforged; see "
                                              "https://s3.example/l.pdf\n"));
}

}  // namespace
}  // namespace marrowfen::cli
