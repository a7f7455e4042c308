#include "platform/autostart/autostart.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

#include "platform/sysinfo/sysinfo.h"

namespace marrowfen::autostart {

namespace fs = std::filesystem;

namespace {

// Characters that the desktop entry format says make an Exec argument need quotes.
constexpr std::string_view RESERVED = " \t\n\"'\\><~|&;$*?#()`";

// One argument of an Exec key, quoted when it has to be. Inside quotes ", `, $
// and \ take a backslash; then, as in every string value, each backslash is
// doubled, and % is written %% so no field code is read into the path.
std::string exec_argument(const std::string& argument) {
  for (unsigned char c : argument) {
    if (c < 0x20 || c == 0x7f) throw AutostartError("The program's path cannot go into an autostart entry: " + argument);
  }
  std::string quoted;
  const bool needs_quotes = argument.find_first_of(RESERVED) != std::string::npos;
  for (char c : argument) {
    if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    quoted += c;
  }
  if (needs_quotes) {
    quoted.insert(0, 1, '"');
    quoted += '"';
  }
  std::string escaped;
  for (char c : quoted) {
    if (c == '\\') escaped += '\\';
    if (c == '%') escaped += '%';
    escaped += c;
  }
  return escaped;
}

[[noreturn]] void fail(const std::string& what, const fs::path& path, const std::error_code& error) {
  throw AutostartError(what + " " + path.string() + ": " + error.message());
}

}  // namespace

fs::path entry_path(const Application& application) {
  const auto xdg = sysinfo::getenv("XDG_CONFIG_HOME");
  const fs::path root = xdg && fs::path(*xdg).is_absolute() ? fs::path(*xdg) : sysinfo::home_dir() / ".config";
  return root / "autostart" / (application.id + ".desktop");
}

bool is_enabled(const Application& application) {
  std::ifstream file(entry_path(application));
  if (!file) return false;
  // Only the [Desktop Entry] group counts; keys are compared as written.
  bool in_entry = false;
  std::string line;
  while (std::getline(file, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with('[')) {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    auto trim = [](std::string text) {
      const auto first = text.find_first_not_of(" \t");
      const auto last = text.find_last_not_of(" \t");
      return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    };
    const std::string key = trim(line.substr(0, equals));
    const std::string value = trim(line.substr(equals + 1));
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  return true;
}

std::string entry_text(const Application& application, const fs::path& program) {
  std::ostringstream text;
  text << "[Desktop Entry]\n"
          "Type=Application\n"
          "Name="
       << application.name
       << "\n"
          "Comment="
       << application.comment
       << "\n"
          "Exec="
       << exec_argument(program.string())
       << "\n"
          "Icon="
       << application.id
       << "\n"
          "Terminal=false\n"
          "X-GNOME-Autostart-enabled=true\n";
  return text.str();
}

void enable(const Application& application, const fs::path& program) {
  const fs::path path = entry_path(application);
  const std::string text = entry_text(application, program);
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) fail("Cannot create the directory", path.parent_path(), error);
  // Written beside the entry and moved over it, so the desktop never reads half of it.
  std::string temp_name = path.filename().string();
  temp_name.insert(0, 1, '.');
  temp_name += ".new";
  const fs::path temp = path.parent_path() / temp_name;
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    file << text;
    file.flush();
    if (!file) {
      const std::error_code write_error(errno ? errno : EIO, std::generic_category());
      fs::remove(temp, error);
      fail("Cannot write", temp, write_error);
    }
  }
  fs::rename(temp, path, error);
  if (error) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    fail("Cannot write", path, error);
  }
}

void disable(const Application& application) {
  const fs::path path = entry_path(application);
  std::error_code error;
  fs::remove(path, error);
  if (error) fail("Cannot remove", path, error);
}

}  // namespace marrowfen::autostart
