#pragma once
// Starting a program when the user logs in to the desktop.
//   Linux    an XDG autostart entry, a desktop entry in the user's autostart
//            directory, which freedesktop desktops run at login;
//   Windows  a value named for the application in the user's Run key,
//            HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run.

#include <filesystem>
#include <stdexcept>
#include <string>

namespace marrowfen::autostart {

// The application that starts, as its caller names it.
struct Application {
  // The desktop entry id shared by the application-menu entry, its icon and
  // the autostart entry (Linux: the entry's file name and Icon=).
  std::string id;
  // Linux: Name=; Windows: the Run value's name.
  std::string name;
  // Linux: Comment=.
  std::string comment;
};

// A failure to write or remove the entry; its message names the file and the cause.
class AutostartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Linux: $XDG_CONFIG_HOME/autostart/<id>.desktop, or ~/.config/autostart/<id>.desktop
// when XDG_CONFIG_HOME is unset, empty or not absolute. Reads the environment now.
std::filesystem::path entry_path(const Application& application);

// Whether the entry exists and the desktop would run it: switched off by the
// desktop's own settings tool counts as off (Linux: Hidden=true or
// X-GNOME-Autostart-enabled=false in the entry; Windows: the value's mark under
// Explorer\StartupApproved\Run, which Task Manager's Startup page writes). Reads
// the entry now.
bool is_enabled(const Application& application);

// Writes the entry that starts `program` without arguments, as the application
// menu does, replacing any entry there in one step (on Windows also lifting a
// switch-off by Task Manager).
void enable(const Application& application, const std::filesystem::path& program);

// Removes the entry; a missing entry is fine.
void disable(const Application& application);

// The entry's text for `program`: the desktop entry (Linux), the command line
// held by the Run value (Windows).
std::string entry_text(const Application& application, const std::filesystem::path& program);

}  // namespace marrowfen::autostart
