#pragma once
// The program's Run value in the test user's registry, and the mark that Task
// Manager's Startup page keeps beside it (Windows only). Each test program runs
// in a Wine prefix of its own, so these are that prefix's.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace marrowfen::testing {

inline const wchar_t* const RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline const wchar_t* const APPROVED_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
inline const wchar_t* const RUN_VALUE_NAME = L"Marrowfen Connect";

// The Run value's text, or nothing when there is none.
inline std::optional<std::wstring> run_value() {
  wchar_t buffer[1024] = {};
  DWORD size = sizeof buffer;
  if (::RegGetValueW(HKEY_CURRENT_USER, RUN_KEY, RUN_VALUE_NAME, RRF_RT_REG_SZ, nullptr, buffer, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(buffer);
}

// What Task Manager's Startup page writes: 02 while on, 03 once switched off,
// followed by a time (12 bytes in all; other lengths read the same).
inline void set_task_manager_mark(BYTE first, std::size_t length = 12) {
  std::vector<BYTE> mark(length, 0);
  mark[0] = first;
  HKEY key = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, APPROVED_KEY, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(::RegSetValueExW(key, RUN_VALUE_NAME, 0, REG_BINARY, mark.data(), static_cast<DWORD>(mark.size())),
            ERROR_SUCCESS);
  ::RegCloseKey(key);
}

// Removes the mark, whether or not there is one.
inline void remove_task_manager_mark() { ::RegDeleteKeyValueW(HKEY_CURRENT_USER, APPROVED_KEY, RUN_VALUE_NAME); }

}  // namespace marrowfen::testing
