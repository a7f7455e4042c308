/*
 * Answers questions about the computer and its user from libc calls and environment variables,
 * keeping no state between calls. os_description falls back on os_name when uname fails and
 * otherwise passes its parts through detail::platform_string for tidying. The two directory
 * functions take a non-empty XDG variable first and otherwise build on home_dir, which itself
 * tries HOME before the password database.
 */
#include <gnu/libc-version.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/sysinfo/sysinfo.h"
#include "platform/text/text.h"

namespace marrowfen::sysinfo {

std::string host_name() {
  char buffer[HOST_NAME_MAX + 1] = {};
  // One byte is held back so that the zeroed buffer still ends the string when gethostname cuts a
  // long name without a terminator.
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return "";
  return buffer;
}

std::string os_name() {
  struct utsname names {};
  if (::uname(&names) != 0) return "linux";
  return text::ascii_lower(names.sysname);
}

std::string os_description() {
  struct utsname names {};
  if (::uname(&names) != 0) return os_name();
  std::vector<std::string> parts{names.sysname, names.release, names.machine};
  parts.push_back("with");
  parts.push_back(std::string("glibc") + gnu_get_libc_version());
  return detail::platform_string(parts);
}

std::optional<std::string> getenv(const std::string& name) {
  if (const char* value = std::getenv(name.c_str())) return std::string(value);
  return std::nullopt;
}

std::filesystem::path home_dir() {
  if (auto home = getenv("HOME")) return *home;
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // ERANGE alone means the buffer was too small, so it doubles, say 1024 to 2048, and asks again;
  // a missing entry or another error ends the loop.
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
    buffer.resize(buffer.size() * 2);
  if (found != nullptr && found->pw_dir != nullptr) return found->pw_dir;
  return {};
}

std::filesystem::path user_config_root() {
  const auto xdg = getenv("XDG_CONFIG_HOME");
  return xdg && !xdg->empty() ? std::filesystem::path(*xdg) : home_dir() / ".config";
}

std::filesystem::path user_state_dir(const std::string& unix_name, const std::string& /*display_name*/) {
  const auto xdg = getenv("XDG_STATE_HOME");
  const std::filesystem::path root = xdg && !xdg->empty() ? std::filesystem::path(*xdg) : home_dir() / ".local" / "state";
  return root / unix_name;
}

const char* line_end() { return "\n"; }

std::vector<std::string> ui_font_families() { return {}; }

std::filesystem::path path_from_utf8(const std::string& text) { return std::filesystem::path(text); }
std::string path_to_utf8(const std::filesystem::path& path) { return path.string(); }

}  // namespace marrowfen::sysinfo
