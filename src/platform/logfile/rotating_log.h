#pragma once
// A program's own log file in the user's state directory, kept small by
// rotation: the current file and a few older ones, created owner-only.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace marrowfen::logfile {

// The per-user directory of a program's logs: $XDG_STATE_HOME/<unix_name>
// (~/.local/state/<unix_name> when that is not set or empty) on Linux;
// %LOCALAPPDATA%\<display_name>\logs on Windows (the home directory's
// AppData\Local when that is not set or empty).
std::filesystem::path user_log_dir(const std::string& unix_name, const std::string& display_name);

struct RotationLimits {
  // A file grows to this size; the next write moves it to "<name>.1" first.
  std::uintmax_t file_bytes = 1024 * 1024;
  // How many older files ("<name>.1" the newest ... "<name>.<kept>") stay.
  int kept_files = 3;
};

// Appends to `directory`/`file_name`. The directory is created owner-only
// (0700 on Linux) and each file owner-only (0600); on Windows they inherit
// their folder's access as the rest of the user's AppData does. Used by one
// thread at a time.
class RotatingLog {
 public:
  RotatingLog(std::filesystem::path directory, std::string file_name, RotationLimits limits = {});

  // Appends `bytes` (whole lines, each ending in a line feed), rotating first
  // when they would take the file past its size. A text larger than a whole
  // file is cut to its last file_bytes. Never throws: whether it was written.
  bool append(std::string_view bytes);

  const std::filesystem::path& directory() const { return _directory; }
  std::filesystem::path path() const { return _directory / _file_name; }

 private:
  void _rotate();

  std::filesystem::path _directory;
  std::string _file_name;
  RotationLimits _limits;
};

namespace detail {
// Creates `directory` and its missing parents owner-only where the system has
// such modes; throws std::filesystem::filesystem_error.
void ensure_log_directory(const std::filesystem::path& directory);
// Appends `bytes` to `path`, creating it owner-only and never through a link
// where the system can refuse one; false when that fails.
bool append_private(const std::filesystem::path& path, std::string_view bytes);
}  // namespace detail

}  // namespace marrowfen::logfile
