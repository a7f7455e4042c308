#pragma once
// What the test support needs from the operating system, one file per system
// (system_linux.cpp, system_windows.cpp). Text is UTF-8 on every system.

#include <filesystem>
#include <optional>
#include <string>

namespace marrowfen::testing {

std::optional<std::string> get_environment(const std::string& name);
// Sets the variable, or removes it when `value` is none.
void set_environment(const std::string& name, const std::optional<std::string>& value);
// A fresh, empty directory under the system's temporary directory.
std::filesystem::path make_temporary_directory();
// This process's id.
long process_id();
// Whether files carry POSIX permission bits and symbolic links can be made
// freely (Linux; not Windows).
bool has_posix_files();
// Whether this process's threads can be counted by name (/proc on Linux).
bool can_count_threads_by_name();

}  // namespace marrowfen::testing
