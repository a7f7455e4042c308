/*
 * Climbs from the wanted directory to the nearest ancestor that exists and asks the system whether
 * this process may create entries there. The first obstacle met becomes the returned text; nothing
 * is created.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/fs/write_access.h"

namespace marrowfen::files {

namespace fs = std::filesystem;

namespace {

std::string refused(const fs::path& path) { return path.string() + ": " + std::strerror(errno); }

}  // namespace

std::optional<std::string> write_access_problem(const fs::path& directory, const fs::path& file) {
  fs::path existing = directory;
  std::error_code error;
  while (true) {
    const fs::file_status status = fs::status(existing, error);
    if (status.type() != fs::file_type::not_found) break;
    // The root has nothing above it, so the climb stops there.
    if (!existing.has_relative_path()) break;
    existing = existing.parent_path();
  }
  if (error && error != std::errc::no_such_file_or_directory) return existing.string() + ": " + error.message();
  if (!fs::is_directory(existing, error)) return existing.string() + " is not a directory";
  // Creating an entry takes search permission on the directory as well as write permission.
  if (::access(existing.c_str(), W_OK | X_OK) != 0) return refused(existing);
  if (existing == directory && !file.empty()) {
    const fs::path path = directory / file;
    if (fs::exists(fs::symlink_status(path, error)) && ::access(path.c_str(), W_OK) != 0) return refused(path);
  }
  return std::nullopt;
}

}  // namespace marrowfen::files
