// run_process on Windows: CreateProcessW with pipes for the three standard
// streams, each read by a thread of its own, and TerminateProcess at the
// time-out. The keyboard interrupt of the POSIX version is not offered here.
#include <windows.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/utf16.h"
#include "support/process.h"

namespace marrowfen::testing {
namespace {

// Paths built into the tests are the build machine's own ("/work/..."), which
// Wine serves as drive Z:.
std::string windows_path(const std::string& path) {
  if (path.empty() || path[0] != '/') return path;
  std::string result = "Z:" + path;
  for (char& c : result) {
    if (c == '/') c = '\\';
  }
  return result;
}

// One argument as the C runtime's parser reads it back.
std::wstring quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out.push_back(arg[i]);
  }
  out.push_back(L'"');
  return out;
}

std::vector<wchar_t> environment_block(const ProcessOptions& options) {
  std::vector<std::pair<std::wstring, std::wstring>> vars;
  if (!options.clear_env) {
    wchar_t* inherited = ::GetEnvironmentStringsW();
    for (const wchar_t* p = inherited; *p != L'\0'; p += wcslen(p) + 1) {
      std::wstring entry = p;
      const size_t eq = entry.find(L'=', 1);
      if (eq != std::wstring::npos) vars.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    ::FreeEnvironmentStringsW(inherited);
  }
  for (const auto& [name, value] : options.env) {
    const std::wstring wide = windows::widen(name);
    std::erase_if(vars, [&](const auto& var) { return ::_wcsicmp(var.first.c_str(), wide.c_str()) == 0; });
    if (value) vars.emplace_back(wide, windows::widen(*value));
  }
  std::vector<wchar_t> block;
  for (const auto& [name, value] : vars) {
    const std::wstring entry = name + L"=" + value;
    block.insert(block.end(), entry.begin(), entry.end());
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  if (block.size() == 1) block.push_back(L'\0');
  return block;
}

struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
};

Pipe make_pipe(bool child_reads) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Pipe pipe;
  if (!::CreatePipe(&pipe.read, &pipe.write, &inherit, 0)) throw std::runtime_error("CreatePipe failed");
  // Only the child's end is inherited.
  ::SetHandleInformation(child_reads ? pipe.write : pipe.read, HANDLE_FLAG_INHERIT, 0);
  return pipe;
}

void read_all(HANDLE from, std::string& into) {
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(from, buffer, sizeof buffer, &got, nullptr) && got > 0) into.append(buffer, got);
}

}  // namespace

ProcessResult run_process(const ProcessOptions& options) {
  if (options.args.empty()) throw std::runtime_error("run_process: no program given");
  if (options.interrupt_after || options.interrupt_when_stderr_contains) {
    throw std::runtime_error("run_process: keyboard interrupts are not offered on Windows");
  }
  std::wstring command_line;
  for (size_t i = 0; i < options.args.size(); ++i) {
    if (i > 0) command_line += L' ';
    command_line += quoted(windows::widen(i == 0 ? windows_path(options.args[0]) : options.args[i]));
  }
  std::vector<wchar_t> environment = environment_block(options);
  Pipe in = make_pipe(true), out = make_pipe(false), err = make_pipe(false);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in.read;
  startup.hStdOutput = out.write;
  startup.hStdError = err.write;
  PROCESS_INFORMATION process{};
  std::wstring working_dir;
  if (options.working_dir) working_dir = windows::widen(windows_path(options.working_dir->string()));
  const BOOL started = ::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                                        CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, environment.data(),
                                        working_dir.empty() ? nullptr : working_dir.c_str(), &startup, &process);
  const DWORD start_error = ::GetLastError();
  ::CloseHandle(in.read);
  ::CloseHandle(out.write);
  ::CloseHandle(err.write);
  if (!started) {
    ::CloseHandle(in.write);
    ::CloseHandle(out.read);
    ::CloseHandle(err.read);
    throw std::runtime_error("cannot start " + options.args[0] + ": " + windows::error_text(start_error));
  }

  ProcessResult result;
  std::thread out_reader(read_all, out.read, std::ref(result.stdout_text));
  std::thread err_reader(read_all, err.read, std::ref(result.stderr_text));
  if (options.stdin_text) {
    DWORD written = 0;
    ::WriteFile(in.write, options.stdin_text->data(), static_cast<DWORD>(options.stdin_text->size()), &written,
                nullptr);
  }
  ::CloseHandle(in.write);

  if (::WaitForSingleObject(process.hProcess, static_cast<DWORD>(options.timeout.count())) == WAIT_TIMEOUT) {
    result.timed_out = true;
    ::TerminateProcess(process.hProcess, 1);
    ::WaitForSingleObject(process.hProcess, INFINITE);
  }
  out_reader.join();
  err_reader.join();
  DWORD status = 1;
  ::GetExitCodeProcess(process.hProcess, &status);
  if (!result.timed_out) result.exit_status = static_cast<int>(status);
  ::CloseHandle(process.hProcess);
  ::CloseHandle(process.hThread);
  ::CloseHandle(out.read);
  ::CloseHandle(err.read);
  return result;
}

}  // namespace marrowfen::testing
