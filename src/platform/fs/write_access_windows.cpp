/*
 * Climbs from the wanted directory to the nearest ancestor that exists, then creates a short-lived
 * file there to learn whether Windows permits it. A refusal comes back as text with the system's
 * message; after a successful probe, the target file itself is looked at.
 */
#include <windows.h>

#include <string>
#include <system_error>

#include "platform/fs/write_access.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/windows/utf16.h"

namespace marrowfen::files {

namespace fs = std::filesystem;

std::optional<std::string> write_access_problem(const fs::path& directory, const fs::path& file) {
  fs::path existing = directory;
  std::error_code error;
  while (true) {
    const fs::file_status status = fs::status(existing, error);
    if (status.type() != fs::file_type::not_found) break;
    if (!existing.has_relative_path()) break;
    existing = existing.parent_path();
  }
  const std::string shown = sysinfo::path_to_utf8(existing);
  if (!fs::is_directory(existing, error)) return shown + " is not a directory";
  // A file of its own that goes when it is closed: the one sure answer to
  // whether the folder's access list lets this process create files there.
  const fs::path probe = existing / (L".write-probe-" + std::to_wstring(::GetCurrentProcessId()) + L".tmp");
  HANDLE handle = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    // A file already bearing the probe's name is not taken as a refusal.
    if (code != ERROR_FILE_EXISTS) return shown + ": " + std::system_category().message(static_cast<int>(code));
  } else {
    ::CloseHandle(handle);
  }
  // After a climb the directory itself is missing, so the file cannot exist either.
  if (existing == directory && !file.empty()) {
    const fs::path path = directory / file;
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set and would pass for read-only, so it is ruled out
    // first.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
      return sysinfo::path_to_utf8(path) + " is read-only";
    }
  }
  return std::nullopt;
}

}  // namespace marrowfen::files
