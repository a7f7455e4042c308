#include <windows.h>
#include <bcrypt.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/fs/durable_file.h"
#include "platform/fs/private_security_windows.h"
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
using detail::private_directory_security;
using detail::private_file_security;
using detail::shared_file_security;

constexpr int CREATE_ATTEMPTS = 16;
// A temporary file of this directory's writers untouched for this long was left
// by a write that never finished (a crash, a power cut): it is removed.
constexpr std::chrono::hours STALE_TEMP_AGE{1};

// 64 random bits as hex: a name no other writer picks, whatever its process id.
std::string random_suffix() {
  unsigned char bytes[8];
  if (::BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
    throw fs::filesystem_error("cannot pick a temporary name", std::make_error_code(std::errc::io_error));
  static constexpr char HEX[] = "0123456789abcdef";
  std::string suffix;
  for (unsigned char b : bytes) {
    suffix += HEX[b >> 4];
    suffix += HEX[b & 0xf];
  }
  return suffix;
}

// Removes `<temp_stem>-*.tmp` files of `directory` untouched for STALE_TEMP_AGE.
// One still open for writing cannot be removed and is left alone.
void sweep_stale_temporaries(const fs::path& directory, const std::string& temp_stem) {
  const std::wstring prefix = windows::widen(temp_stem + "-");
  const std::wstring pattern = (directory / fs::path(prefix + L"*.tmp")).native();
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return;
  FILETIME now_time{};
  ::GetSystemTimeAsFileTime(&now_time);
  auto ticks = [](const FILETIME& time) {
    return (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  };
  constexpr unsigned long long TICKS_PER_SECOND = 10'000'000;
  const unsigned long long stale =
      static_cast<unsigned long long>(std::chrono::seconds(STALE_TEMP_AGE).count()) * TICKS_PER_SECOND;
  do {
    if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    // The pattern also matches through short (8.3) names: the long name decides.
    const std::wstring name = found.cFileName;
    if (!name.starts_with(prefix) || !name.ends_with(L".tmp")) continue;
    const unsigned long long written = ticks(found.ftLastWriteTime);
    if (written > ticks(now_time) || ticks(now_time) - written < stale) continue;
    ::DeleteFileW((directory / fs::path(found.cFileName)).c_str());
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
}

// A new owner-only file `<temp_stem>-<random>.tmp` in `directory`, never an
// existing one: a name already taken is replaced by another.
HANDLE create_temporary(const fs::path& directory, const std::string& temp_stem, fs::path& path, Readers readers) {
  SECURITY_ATTRIBUTES* security = readers == Readers::everyone    ? shared_file_security()
                                  : readers == Readers::directory ? nullptr
                                                                  : private_file_security();
  for (int attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt) {
    path = directory / fs::path(windows::widen(temp_stem + "-" + random_suffix() + ".tmp"));
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, security, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) return file;
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
  }
  throw_last_error("cannot create file", path);
}

// Writes `bytes` to a new temporary file of `directory` and makes sure they
// reached the disk; returns its path. A failure removes the file.
fs::path write_new_file_durably(const fs::path& directory, const std::string& temp_stem, std::string_view bytes,
                                Readers readers) {
  fs::path path;
  Handle file(create_temporary(directory, temp_stem, path, readers));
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
  return path;
}

}  // namespace

void ensure_private_directory(const fs::path& directory) {
  std::error_code ignored;
  if (directory.empty() || fs::is_directory(directory, ignored)) return;
  const fs::path parent = directory.parent_path();
  if (parent != directory) ensure_private_directory(parent);
  if (!::CreateDirectoryW(directory.c_str(), private_directory_security()) && ::GetLastError() != ERROR_ALREADY_EXISTS)
    throw_last_error("cannot create directory", directory);
}

void write_file_atomically(const fs::path& directory, const std::string& file_name, const std::string& temp_stem,
                           std::string_view bytes, Readers readers) {
  sweep_stale_temporaries(directory, temp_stem);
  const fs::path target = directory / fs::path(windows::widen(file_name));
  const fs::path temp = write_new_file_durably(directory, temp_stem, bytes, readers);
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
