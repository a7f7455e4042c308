#include <windows.h>

#include <atomic>
#include <system_error>

#include "platform/windows/utf16.h"
#include "support/system.h"

namespace marrowfen::testing {

std::optional<std::string> get_environment(const std::string& name) {
  const std::wstring wide = windows::widen(name);
  const DWORD size = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (size == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(wide.c_str(), value.data(), size);
  value.resize(length < size ? length : 0);
  return windows::narrow(value);
}

// The CRT keeps a copy of the environment for getenv: both are updated.
void set_environment(const std::string& name, const std::optional<std::string>& value) {
  const std::wstring wide_name = windows::widen(name);
  if (value) {
    const std::wstring wide_value = windows::widen(*value);
    ::SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str());
    ::_wputenv_s(wide_name.c_str(), wide_value.empty() ? L"" : wide_value.c_str());
    // The CRT removes a variable set to "": the process environment keeps it.
    ::SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str());
  } else {
    ::SetEnvironmentVariableW(wide_name.c_str(), nullptr);
    ::_wputenv_s(wide_name.c_str(), L"");
  }
}

std::filesystem::path make_temporary_directory() {
  static std::atomic<unsigned> counter{0};
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto path = base / ("marrowfen-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
                              std::to_string(::GetTickCount64()) + "-" + std::to_string(++counter));
    if (::CreateDirectoryW(path.c_str(), nullptr)) return path;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::system_error(static_cast<int>(::GetLastError()), windows::error_category(), "CreateDirectory");
}

long process_id() { return static_cast<long>(::GetCurrentProcessId()); }

bool has_posix_files() { return false; }

bool can_count_threads_by_name() { return false; }

}  // namespace marrowfen::testing
