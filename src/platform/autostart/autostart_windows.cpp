#include <windows.h>

#include <vector>

#include "platform/autostart/autostart.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/windows/utf16.h"

namespace marrowfen::autostart {

namespace {

constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Task Manager's Startup page keeps its switch here, a binary value per entry
// whose first byte is even while the entry is on and odd once switched off.
constexpr const wchar_t* APPROVED_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
constexpr const char* RUN_KEY_NAME = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\";

// The Run value's name: the application's name.
std::wstring value_name(const Application& application) {
  auto name = windows::try_widen(application.name);
  if (!name || name->empty() || name->find(L'\\') != std::wstring::npos)
    throw AutostartError("No Run value can be named \"" + application.name + "\".");
  return *name;
}

[[noreturn]] void fail(const std::string& what, const Application& application, LSTATUS status) {
  throw AutostartError(what + " " + RUN_KEY_NAME + application.name + ": " +
                       windows::error_text(static_cast<DWORD>(status)));
}

bool switched_off_by_task_manager(const wchar_t* value) {
  // Asked for its size first: a value longer than the buffer would not be read at all.
  DWORD size = 0;
  if (::RegGetValueW(HKEY_CURRENT_USER, APPROVED_KEY, value, RRF_RT_REG_BINARY, nullptr, nullptr, &size) !=
          ERROR_SUCCESS ||
      size == 0) {
    return false;
  }
  std::vector<BYTE> mark(size);
  return ::RegGetValueW(HKEY_CURRENT_USER, APPROVED_KEY, value, RRF_RT_REG_BINARY, nullptr, mark.data(),
                        &size) == ERROR_SUCCESS &&
         size > 0 && (mark[0] & 1) != 0;
}

}  // namespace

bool is_enabled(const Application& application) {
  const std::wstring name = value_name(application);
  const wchar_t* value = name.c_str();
  DWORD size = 0;
  const LSTATUS status = ::RegGetValueW(HKEY_CURRENT_USER, RUN_KEY, value,
                                        RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, nullptr, &size);
  return status == ERROR_SUCCESS && !switched_off_by_task_manager(value);
}

std::string entry_text(const Application&, const std::filesystem::path& program) {
  const std::string path = sysinfo::path_to_utf8(program);
  // A quote cannot be part of a Windows path; it would end the quoted program early.
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f || c == '"') {
      throw AutostartError("The program's path cannot go into an autostart entry: " + path);
    }
  }
  return "\"" + path + "\"";
}

void enable(const Application& application, const std::filesystem::path& program) {
  const std::wstring name = value_name(application);
  const wchar_t* value = name.c_str();
  const std::wstring command = windows::widen(entry_text(application, program));
  HKEY key = nullptr;
  LSTATUS status = ::RegCreateKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                                     nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) fail("Cannot write", application, status);
  // One call replaces the whole value.
  status = ::RegSetValueExW(key, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                            static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  ::RegCloseKey(key);
  if (status != ERROR_SUCCESS) fail("Cannot write", application, status);
  status = ::RegDeleteKeyValueW(HKEY_CURRENT_USER, APPROVED_KEY, value);
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) fail("Cannot switch on", application, status);
}

void disable(const Application& application) {
  const std::wstring name = value_name(application);
  const wchar_t* value = name.c_str();
  const LSTATUS status = ::RegDeleteKeyValueW(HKEY_CURRENT_USER, RUN_KEY, value);
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) fail("Cannot remove", application, status);
}

}  // namespace marrowfen::autostart
