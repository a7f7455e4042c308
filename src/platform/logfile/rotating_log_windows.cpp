#include <windows.h>

#include <optional>
#include <string>
#include <system_error>

#include "platform/logfile/rotating_log.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/windows/utf16.h"

namespace marrowfen::logfile {

namespace fs = std::filesystem;

fs::path user_log_dir(const std::string& unix_name, const std::string& display_name) {
  return sysinfo::user_state_dir(unix_name, display_name) / L"logs";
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
