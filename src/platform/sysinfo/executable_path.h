#pragma once
// Where the running program's own executable lies.

#include <filesystem>
#include <optional>

namespace marrowfen::sysinfo {

// The absolute path of the running executable with symbolic links resolved, or
// none when the operating system does not tell.
std::optional<std::filesystem::path> executable_path();

}  // namespace marrowfen::sysinfo
