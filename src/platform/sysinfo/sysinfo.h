#pragma once
// Facts about this computer and process environment.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace marrowfen::sysinfo {

// The computer's host name.
std::string host_name();
// The operating system's name in lower case: "linux", "darwin" or "windows".
std::string os_name();
// One line naming the operating system, its release and the machine,
// e.g. "Linux-6.1.0-18-amd64-x86_64-with-glibc2.36" or
// "Windows-10-10.0.19045-AMD64".
std::string os_description();
// An environment variable, or none when it is not set.
std::optional<std::string> getenv(const std::string& name);
// The user's home directory.
std::filesystem::path home_dir();
// The per-user root under which programs keep their configuration: APPDATA on
// Windows (the home directory when it is not set or empty, the shell's known
// folder for roaming application data when neither is set), XDG_CONFIG_HOME on
// Linux (the home directory's .config when it is not set or empty).
std::filesystem::path user_config_root();
// The per-user directory where a program keeps what must outlive a run but is
// no configuration (its logs, its journals): XDG_STATE_HOME/<unix_name> on
// Linux (the home directory's .local/state when it is not set or empty);
// LOCALAPPDATA\<display_name> on Windows (the home directory's AppData\Local
// when it is not set or empty, the shell's known folder for local application
// data when neither is set).
std::filesystem::path user_state_dir(const std::string& unix_name, const std::string& display_name);
// The platform's line end: "\r\n" on Windows, "\n" elsewhere.
const char* line_end();
// The font families the desktop's text is set in, the first one installed
// winning; empty to keep the font the desktop environment gives. On Windows
// the system's UI font, then sans-serif faces that stand in for it where it is
// missing (under Wine, whose stand-in for the system's logical dialog font can
// be whatever face comes first, here a math font whose line box is several
// times its text height, so that line edits draw their text above the frame).
std::vector<std::string> ui_font_families();

// A path from UTF-8 text (environment values, names typed by the user), and
// back. On Linux both are the bytes unchanged; on Windows the path is held in
// UTF-16.
std::filesystem::path path_from_utf8(const std::string& text);
std::string path_to_utf8(const std::filesystem::path& path);

namespace detail {
// Joins the non-empty parts with '-' and tidies the result the way platform
// strings are usually written.
std::string platform_string(const std::vector<std::string>& parts);
}  // namespace detail

}  // namespace marrowfen::sysinfo
