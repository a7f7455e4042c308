#include <windows.h>

#include <atomic>
#include <string>

#include "platform/fs/durable_file.h"
#include "platform/windows/handle.h"
#include "platform/windows/utf16.h"

namespace marrowfen::files {
namespace {

namespace fs = std::filesystem;

constexpr int MOVE_ATTEMPTS = 100;
constexpr DWORD MOVE_RETRY_MS = 10;

[[noreturn]] void throw_last_error(const std::string& what, const fs::path& path) {
  throw fs::filesystem_error(what, path, windows::last_error());
}

using windows::Handle;

// A temporary name no other write of this process or another uses at the same time.
fs::path unique_temp_path(const fs::path& directory, const std::string& temp_stem) {
  static std::atomic<unsigned long> counter{0};
  return directory / (temp_stem + "-" + std::to_string(::GetCurrentProcessId()) + "-" +
                      std::to_string(counter.fetch_add(1)) + ".tmp");
}

// Writes `bytes` to the new file `path` (never an existing one) and makes sure
// they reached the disk. A failure removes the file.
void write_new_file_durably(const fs::path& path, std::string_view bytes) {
  Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) throw_last_error("cannot create file", path);
  try {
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
  } catch (...) {
    file.close();
    ::DeleteFileW(path.c_str());
    throw;
  }
}

}  // namespace

void ensure_private_directory(const fs::path& directory) { fs::create_directories(directory); }

void write_file_atomically(const fs::path& directory, const std::string& file_name, const std::string& temp_stem,
                           std::string_view bytes) {
  const fs::path temp = unique_temp_path(directory, temp_stem);
  const fs::path target = directory / fs::path(windows::widen(file_name));
  write_new_file_durably(temp, bytes);
  // Write-through: the call returns once the move itself is on the disk. While
  // another writer's move or a reader holds the target for a moment, Windows
  // refuses the replace: it is tried again for a while.
  bool moved = false;
  for (int attempt = 0; attempt < MOVE_ATTEMPTS && !moved; ++attempt) {
    moved = ::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    if (moved) break;
    const DWORD error = ::GetLastError();
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) break;
    ::Sleep(MOVE_RETRY_MS);
  }
  if (!moved) {
    const auto error = windows::last_error();
    ::DeleteFileW(temp.c_str());
    throw fs::filesystem_error("cannot move file into place", temp, target, error);
  }
}

std::string read_file(const fs::path& path) {
  Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) throw_last_error("cannot open file", path);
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
