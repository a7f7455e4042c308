#include "platform/logfile/rotating_log.h"

#include <exception>
#include <system_error>
#include <utility>

namespace marrowfen::logfile {

namespace fs = std::filesystem;

RotatingLog::RotatingLog(fs::path directory, std::string file_name, RotationLimits limits)
    : _directory(std::move(directory)), _file_name(std::move(file_name)), _limits(limits) {
  if (_limits.file_bytes == 0) _limits.file_bytes = 1;
  if (_limits.kept_files < 0) _limits.kept_files = 0;
}

bool RotatingLog::append(std::string_view bytes) {
  if (bytes.empty()) return true;
  if (bytes.size() > _limits.file_bytes) bytes = bytes.substr(bytes.size() - _limits.file_bytes);
  try {
    detail::ensure_log_directory(_directory);
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path(), error);
    if (!error && size > 0 && size + bytes.size() > _limits.file_bytes) _rotate();
    return detail::append_private(path(), bytes);
  } catch (const std::exception&) {
    return false;
  }
}

void RotatingLog::_rotate() {
  std::error_code ignored;
  const auto numbered = [this](int n) { return _directory / (_file_name + "." + std::to_string(n)); };
  if (_limits.kept_files == 0) {
    fs::remove(path(), ignored);
    return;
  }
  fs::remove(numbered(_limits.kept_files), ignored);
  for (int n = _limits.kept_files - 1; n >= 1; --n) {
    if (fs::exists(numbered(n), ignored)) fs::rename(numbered(n), numbered(n + 1), ignored);
  }
  fs::rename(path(), numbered(1), ignored);
  // Where a rename cannot replace (an older file held open), the current file
  // still must not grow past its size.
  if (fs::exists(path(), ignored)) fs::remove(path(), ignored);
}

}  // namespace marrowfen::logfile
