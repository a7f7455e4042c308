#include <windows.h>

#include <optional>
#include <string>
#include <system_error>

#include "platform/logfile/rotating_log.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/windows/utf16.h"

namespace marrowfen::logfile {

namespace fs = std::filesystem;

namespace {

std::optional<std::wstring> wide_env(const wchar_t* name) {
  const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(name, value.data(), size);
  value.resize(length < size ? length : 0);
  return value;
}

}  // namespace

fs::path user_log_dir(const std::string& /*unix_name*/, const std::string& display_name) {
  const auto local = wide_env(L"LOCALAPPDATA");
  const fs::path root = local && !local->empty() ? fs::path(*local) : sysinfo::home_dir() / L"AppData" / L"Local";
  return root / windows::widen(display_name) / L"logs";
}

namespace detail {

void ensure_log_directory(const fs::path& directory) { fs::create_directories(directory); }

bool append_private(const fs::path& path, std::string_view bytes) {
  HANDLE file = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool written = true;
  while (!bytes.empty()) {
    DWORD n = 0;
    const DWORD chunk = bytes.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(bytes.size());
    if (!::WriteFile(file, bytes.data(), chunk, &n, nullptr) || n == 0) {
      written = false;
      break;
    }
    bytes.remove_prefix(n);
  }
  ::CloseHandle(file);
  return written;
}

}  // namespace detail

}  // namespace marrowfen::logfile
