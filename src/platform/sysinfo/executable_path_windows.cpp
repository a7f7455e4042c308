#include <windows.h>

#include <string>

#include "platform/sysinfo/executable_path.h"

namespace marrowfen::sysinfo {

std::optional<std::filesystem::path> executable_path() {
  // Long paths need more than MAX_PATH: the buffer grows until the name fits.
  std::wstring buffer(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::nullopt;
    if (length < buffer.size()) {
      buffer.resize(length);
      std::error_code error;
      const std::filesystem::path resolved = std::filesystem::canonical(buffer, error);
      return error ? std::filesystem::path(buffer) : resolved;
    }
    buffer.resize(buffer.size() * 2);
  }
  return std::nullopt;
}

}  // namespace marrowfen::sysinfo
