#pragma once
// Starting the program when the user logs in to the desktop.
//   Linux    an XDG autostart entry, a desktop entry in the user's autostart
//            directory, which freedesktop desktops run at login;
//   Windows  the value "Marrowfen Connect" of the user's Run key,
//            HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run.

#include <filesystem>
#include <stdexcept>
#include <string>

namespace marrowfen::autostart {

// The desktop entry id shared by the application-menu entry, its icon and the
// autostart entry.
inline constexpr const char* DESKTOP_ID = "com.quenmark.MarrowfenConnect";

// A failure to write or remove the entry; its message names the file and the cause.
class AutostartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Linux: $XDG_CONFIG_HOME/autostart/<id>.desktop, or ~/.config/autostart/<id>.desktop
// when XDG_CONFIG_HOME is unset, empty or not absolute. Reads the environment now.
std::filesystem::path entry_path();

// Whether the entry exists and the desktop would run it: switched off by the
// desktop's own settings tool counts as off (Linux: Hidden=true or
// X-GNOME-Autostart-enabled=false in the entry; Windows: the value's mark under
// Explorer\StartupApproved\Run, which Task Manager's Startup page writes). Reads
// the entry now.
bool is_enabled();

// Writes the entry that starts `program` without arguments, as the application
// menu does, replacing any entry there in one step (on Windows also lifting a
// switch-off by Task Manager).
void enable(const std::filesystem::path& program);

// Removes the entry; a missing entry is fine.
void disable();

// The entry's text for `program`: the desktop entry (Linux), the command line
// held by the Run value (Windows).
std::string entry_text(const std::filesystem::path& program);

}  // namespace marrowfen::autostart
