#include <windows.h>

#include <memory>
#include <string>

#include "platform/fs/append_file.h"
#include "platform/fs/private_security_windows.h"
#include "platform/windows/handle.h"
#include "platform/windows/utf16.h"

namespace marrowfen::files {
namespace {

namespace fs = std::filesystem;
using windows::Handle;

[[noreturn]] void throw_last_error(const std::string& what, const fs::path& path) {
  throw fs::filesystem_error(what, path, windows::last_error());
}

// Opens `path` with `access`, creating it owner-only when missing; the link
// itself is opened, never what it points to, and refused.
HANDLE open_private(const fs::path& path, DWORD access, DWORD share) {
  HANDLE file = ::CreateFileW(path.c_str(), access, share, detail::private_file_security(), OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return file;
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(file, &information) ||
      (information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    ::CloseHandle(file);
    ::SetLastError(ERROR_CANT_ACCESS_FILE);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

}  // namespace

struct AppendFile::Impl {
  fs::path path;
  std::unique_ptr<Handle> file;
  std::uintmax_t size = 0;
};

AppendFile::AppendFile(const fs::path& path) : _impl(std::make_unique<Impl>()) {
  _impl->path = path;
  // Readers share the file; this is its one writer (FlushFileBuffers needs
  // GENERIC_WRITE, so the end is found once and every write goes there).
  HANDLE file = open_private(path, GENERIC_WRITE, FILE_SHARE_READ);
  if (file == INVALID_HANDLE_VALUE) throw_last_error("cannot open file", path);
  _impl->file = std::make_unique<Handle>(file);
  LARGE_INTEGER end{};
  if (!::SetFilePointerEx(file, LARGE_INTEGER{}, &end, FILE_END)) throw_last_error("cannot open file", path);
  _impl->size = static_cast<std::uintmax_t>(end.QuadPart);
}

AppendFile::~AppendFile() = default;
AppendFile::AppendFile(AppendFile&&) noexcept = default;
AppendFile& AppendFile::operator=(AppendFile&&) noexcept = default;

void AppendFile::append(std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(_impl->file->get(), bytes.data(), chunk, &written, nullptr)) {
      throw_last_error("cannot write file", _impl->path);
    }
    bytes.remove_prefix(written);
    _impl->size += written;
  }
}

// NTFS journals the name of a new file itself: FlushFileBuffers is enough.
void AppendFile::sync() {
  if (!::FlushFileBuffers(_impl->file->get())) throw_last_error("cannot flush file to disk", _impl->path);
}

std::uintmax_t AppendFile::size() const { return _impl->size; }
const fs::path& AppendFile::path() const { return _impl->path; }

struct FileLock::Impl {
  fs::path path;
  std::unique_ptr<Handle> file;   // opened unshared: closing it releases the claim
};

FileLock::FileLock(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}
FileLock::~FileLock() = default;
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
const fs::path& FileLock::path() const { return _impl->path; }

std::optional<FileLock> FileLock::try_claim(const fs::path& path) {
  HANDLE file = open_private(path, GENERIC_READ | GENERIC_WRITE, 0);
  if (file == INVALID_HANDLE_VALUE) {
    if (::GetLastError() == ERROR_SHARING_VIOLATION) return std::nullopt;
    throw_last_error("cannot lock file", path);
  }
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->file = std::make_unique<Handle>(file);
  return FileLock(std::move(impl));
}

}  // namespace marrowfen::files
