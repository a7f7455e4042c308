#include <windows.h>

#include "platform/fs/durable_file.h"
#include "platform/windows/utf16.h"

namespace marrowfen::files {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void throw_last_error(const std::string& what, const fs::path& path) {
  throw fs::filesystem_error(what, path, windows::last_error());
}

class Handle {
 public:
  explicit Handle(HANDLE handle) : _handle(handle) {}
  ~Handle() {
    if (_handle != INVALID_HANDLE_VALUE) ::CloseHandle(_handle);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return _handle; }
  bool close() {
    const bool closed = ::CloseHandle(_handle) != 0;
    _handle = INVALID_HANDLE_VALUE;
    return closed;
  }

 private:
  HANDLE _handle;
};

// Writes `bytes` to `path` (replacing it) and makes sure they reached the disk.
void write_durably(const fs::path& path, std::string_view bytes) {
  Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) throw_last_error("cannot create file", path);
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!::WriteFile(file.get(), data, chunk, &written, nullptr)) throw_last_error("cannot write file", path);
    data += written;
    left -= written;
  }
  if (!::FlushFileBuffers(file.get())) throw_last_error("cannot flush file to disk", path);
  if (!file.close()) throw_last_error("cannot write file", path);
}

}  // namespace

void write_file_atomically(const fs::path& path, std::string_view bytes) {
  const fs::path temp = temporary_path_for(path);
  write_durably(temp, bytes);
  // Write-through: the call returns once the move itself is on the disk.
  if (!::MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    throw fs::filesystem_error("cannot move file into place", temp, path, windows::last_error());
}

std::string read_file(const fs::path& path) {
  Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) throw_last_error("cannot open file", path);
  std::string bytes;
  char buffer[4096];
  while (true) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) throw_last_error("cannot read file", path);
    if (got == 0) break;
    bytes.append(buffer, got);
  }
  return bytes;
}

}  // namespace marrowfen::files
