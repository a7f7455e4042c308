#pragma once
// Whether this process could write where it means to keep files, found out
// without writing anything that stays: for a report to a person (the `status`
// command) about a program that runs apart from it.

#include <filesystem>
#include <optional>
#include <string>

namespace marrowfen::files {

// Why files could not be created or written in `directory` (made when
// missing, with its parents) or, when it exists there, `file`: the nearest
// part of the path that exists is no directory, or refuses this process's
// writes (its permissions, a read-only file system); none when nothing that
// can be seen beforehand stands in the way (a full disk cannot be).
std::optional<std::string> write_access_problem(const std::filesystem::path& directory,
                                                const std::filesystem::path& file = {});

}  // namespace marrowfen::files
