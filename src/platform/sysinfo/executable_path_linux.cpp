#include "platform/sysinfo/executable_path.h"

#include <string>
#include <string_view>
#include <system_error>

namespace marrowfen::sysinfo {

std::optional<std::filesystem::path> executable_path() {
  // The kernel keeps this link pointing at the file the process was started from.
  std::error_code error;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error || path.empty() || path.front() != '/') return std::nullopt;
  // Once a package upgrade has replaced the file, the link names the old one with
  // this mark; the directory is still the right one.
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted) && !std::filesystem::exists(path, error)) path.resize(path.size() - deleted.size());
  return std::filesystem::path(path);
}

}  // namespace marrowfen::sysinfo
