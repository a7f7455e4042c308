#include "setup_actions_windows.h"

#include <aclapi.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "platform/single_instance/single_instance.h"
#include "platform/windows/instance_identity.h"

namespace marrowfen::setup {

namespace {

void tell(const StopOptions& options, const std::wstring& text) {
  if (options.say) options.say(text);
}

// The full, long form of a path, for comparing two names of one file.
std::wstring canonical(const std::wstring& path) {
  std::wstring full(MAX_PATH, L'\0');
  DWORD size = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (size >= full.size()) {
    full.resize(size);
    size = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  }
  if (size == 0 || size >= full.size()) return path;
  full.resize(size);
  std::wstring long_form(full.size() + MAX_PATH, L'\0');
  size = ::GetLongPathNameW(full.c_str(), long_form.data(), static_cast<DWORD>(long_form.size()));
  if (size == 0 || size >= long_form.size()) return full;
  long_form.resize(size);
  while (long_form.size() > 3 && (long_form.back() == L'\\' || long_form.back() == L'/')) long_form.pop_back();
  return long_form;
}

bool same_path(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

std::wstring folder_of(const std::wstring& path) {
  const auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

std::wstring file_name_of(const std::wstring& path) {
  const auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::optional<std::wstring> image_of(HANDLE process) {
  std::wstring path(32768, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  if (!::QueryFullProcessImageNameW(process, 0, path.data(), &size)) return std::nullopt;
  path.resize(size);
  return path;
}

// Ignores the Ctrl-Break that this process sends to a console it has joined.
BOOL WINAPI ignore_console_event(DWORD) { return TRUE; }

// Ctrl-Break to every process of `process_id`'s console, as from its
// keyboard; the processes of that console, or none when it has none.
std::vector<DWORD> break_console_of(DWORD process_id) {
  ::FreeConsole();
  if (!::AttachConsole(process_id)) return {};
  std::vector<DWORD> attached(64);
  DWORD count = ::GetConsoleProcessList(attached.data(), static_cast<DWORD>(attached.size()));
  if (count > attached.size()) {
    attached.resize(count);
    count = ::GetConsoleProcessList(attached.data(), static_cast<DWORD>(attached.size()));
  }
  attached.resize(std::min<std::size_t>(count, attached.size()));
  const bool sent = ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0) != 0;
  // The event reaches this process too, on a thread of its own: it must be
  // handled before the console goes.
  ::Sleep(200);
  ::FreeConsole();
  return sent ? attached : std::vector<DWORD>{};
}

struct Opened {
  RunningCopy copy;
  HANDLE process = nullptr;
};

}  // namespace

std::vector<RunningCopy> running_copies(const std::wstring& bin_folder) {
  std::vector<RunningCopy> copies;
  const auto me = windows::current_instance_identity();
  if (!me) return copies;
  const std::wstring folder = canonical(bin_folder);
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return copies;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == 0 || entry.th32ProcessID == ::GetCurrentProcessId()) continue;
    const auto identity = windows::process_identity(entry.th32ProcessID);
    if (!identity || identity->sid != me->sid || identity->session != me->session) continue;
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
    if (!process) continue;
    const auto image = image_of(process);
    ::CloseHandle(process);
    if (image && same_path(canonical(folder_of(*image)), folder)) copies.push_back({entry.th32ProcessID, *image});
  }
  ::CloseHandle(snapshot);
  return copies;
}

bool stop_installation(const std::wstring& bin_folder, const StopOptions& options) {
  std::vector<Opened> running;
  for (const RunningCopy& copy : running_copies(bin_folder)) {
    HANDLE process =
        ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, copy.process_id);
    if (process) running.push_back({copy, process});
  }
  if (running.empty()) {
    tell(options, L"No copy of this installation is running.");
    return true;
  }
  const auto ours = [&](DWORD process_id) {
    return std::any_of(running.begin(), running.end(), [&](const Opened& o) { return o.copy.process_id == process_id; });
  };

  // The desktop: through its own Quit. The pipe's server must be one of this
  // installation's copies (or unknown, where the system does not tell).
  std::set<DWORD> asked;
  DWORD desktop = 0;
  const bool quit_sent = windows::request_instance(DESKTOP_INSTANCE_NAME, instance::Request::quit, [&](DWORD server) {
    desktop = server;
    return server == 0 || ours(server);
  });
  if (quit_sent) {
    tell(options, desktop ? L"Asked the desktop (process " + std::to_wstring(desktop) + L") to quit."
                          : L"Asked the desktop to quit.");
    if (desktop) {
      asked.insert(desktop);
    } else {
      for (const Opened& o : running) {
        if (!same_path(file_name_of(o.copy.image), CONSOLE_PROGRAM)) asked.insert(o.copy.process_id);
      }
    }
  }

  // Console copies: Ctrl-Break in each console once, which the program takes
  // as Ctrl-C (a second one would end it at once).
  ::SetConsoleCtrlHandler(&ignore_console_event, TRUE);
  for (const Opened& o : running) {
    if (asked.count(o.copy.process_id) || !same_path(file_name_of(o.copy.image), CONSOLE_PROGRAM)) continue;
    const std::vector<DWORD> reached = break_console_of(o.copy.process_id);
    if (reached.empty()) continue;
    tell(options, L"Sent Ctrl-Break to the console of process " + std::to_wstring(o.copy.process_id) + L".");
    for (DWORD process_id : reached) {
      if (ours(process_id)) asked.insert(process_id);
    }
  }

  // The asked ones end by themselves, within the wait.
  const ULONGLONG deadline = ::GetTickCount64() + options.wait_ms;
  for (const Opened& o : running) {
    if (!asked.count(o.copy.process_id)) continue;
    const ULONGLONG now = ::GetTickCount64();
    const DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
    if (::WaitForSingleObject(o.process, left) == WAIT_OBJECT_0) {
      tell(options, L"Process " + std::to_wstring(o.copy.process_id) + L" ended by itself.");
    }
  }

  // What is left is ended by its handle, which names that process alone.
  bool all_ended = true;
  for (const Opened& o : running) {
    if (::WaitForSingleObject(o.process, 0) != WAIT_OBJECT_0) {
      tell(options, L"Ending process " + std::to_wstring(o.copy.process_id) + L" (" + o.copy.image + L").");
      ::TerminateProcess(o.process, 1);
      if (::WaitForSingleObject(o.process, 5000) != WAIT_OBJECT_0) {
        tell(options, L"Process " + std::to_wstring(o.copy.process_id) + L" did not end.");
        all_ended = false;
      }
    }
    ::CloseHandle(o.process);
  }
  return all_ended;
}

DWORD protect_program_folder(const std::wstring& folder) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(PROGRAM_FOLDER_SDDL, SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
    return ::GetLastError();
  }
  DWORD result = ERROR_SUCCESS;
  // The parents first, as any folder is made.
  const std::wstring full = canonical(folder);
  for (std::size_t at = full.find(L'\\', 3); at != std::wstring::npos; at = full.find(L'\\', at + 1)) {
    ::CreateDirectoryW(full.substr(0, at).c_str(), nullptr);
  }
  // Made with its ACL, so there is no moment at which the parent's applies.
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
  if (!::CreateDirectoryW(full.c_str(), &attributes) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    result = ::GetLastError();
  }
  if (result == ERROR_SUCCESS) {
    // An existing folder (an earlier installation, or one made before) gets
    // it too; what is inside inherits it.
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    PSID owner = nullptr;
    ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    ::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
    std::wstring path = full;
    const SECURITY_INFORMATION dacl_only = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
    result = ::SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, dacl_only | OWNER_SECURITY_INFORMATION, owner,
                                     nullptr, dacl, nullptr);
    // An administrator whose token does not let it make the administrators
    // the owner still protects the folder's DACL.
    if (result == ERROR_INVALID_OWNER) {
      result = ::SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, dacl_only, nullptr, nullptr, dacl, nullptr);
    }
  }
  ::LocalFree(descriptor);
  return result;
}

}  // namespace marrowfen::setup
