#pragma once
// Facts about this computer and process environment.

#include <filesystem>
#include <optional>
#include <string>

namespace marrowfen::sysinfo {

// The computer's host name.
std::string host_name();
// The operating system's name in lower case: "linux", "darwin" or "windows".
std::string os_name();
// One line naming the operating system, its release and the machine,
// e.g. "Linux-6.1.0-18-amd64-x86_64-with-glibc2.36".
std::string os_description();
// An environment variable, or none when it is not set.
std::optional<std::string> getenv(const std::string& name);
// The user's home directory.
std::filesystem::path home_dir();
// The platform's line end: "\r\n" on Windows, "\n" elsewhere.
const char* line_end();

}  // namespace marrowfen::sysinfo
