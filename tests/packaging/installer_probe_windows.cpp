// Planted by the installer's test where a program that Setup ran by its bare
// name would be found (beside the installer, in the working folder): named
// after that program (taskkill.exe, say), it records that it ran, with its
// command line, in <its own path>.ran, and ends with status 0.
#include <windows.h>

#include <string>

int main() {
  wchar_t self[MAX_PATH];
  const DWORD size = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (size == 0 || size >= MAX_PATH) return 1;
  const std::wstring record = std::wstring(self) + L".ran";
  HANDLE file = ::CreateFileW(record.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  const std::wstring line = std::wstring(::GetCommandLineW()) + L"\r\n";
  DWORD written = 0;
  ::WriteFile(file, line.data(), static_cast<DWORD>(line.size() * sizeof(wchar_t)), &written, nullptr);
  ::CloseHandle(file);
  return 0;
}
