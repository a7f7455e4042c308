#include "platform/sysinfo/sysinfo.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/text/text.h"

#ifdef __GLIBC__
#include <gnu/libc-version.h>
#endif

namespace marrowfen::sysinfo {

namespace {

// Joins the non-empty parts with '-' and tidies the result the way platform
// strings are usually written: no blanks (they become '_'), no separators
// other than '-', no "unknown" parts, no doubled or trailing '-'.
std::string platform_string(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '-';
    joined += part;
  }
  std::string out;
  for (char c : joined) {
    switch (c) {
      case ' ': out += '_'; break;
      case '/': case '\\': case ':': case ';': case '"': case '(': case ')': out += '-'; break;
      default: out += c;
    }
  }
  for (std::size_t at; (at = out.find("unknown")) != std::string::npos;) out.erase(at, 7);
  for (std::size_t at; (at = out.find("--")) != std::string::npos;) out.erase(at, 1);
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

}  // namespace

std::string host_name() {
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return "";
  return buffer;
}

std::string os_name() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  struct utsname names {};
  if (::uname(&names) != 0) return "linux";
  return text::ascii_lower(names.sysname);
#endif
}

std::string os_description() {
  struct utsname names {};
  if (::uname(&names) != 0) return os_name();
  std::vector<std::string> parts{names.sysname, names.release, names.machine};
#ifdef __GLIBC__
  parts.push_back("with");
  parts.push_back(std::string("glibc") + gnu_get_libc_version());
#endif
  return platform_string(parts);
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
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
    buffer.resize(buffer.size() * 2);
  if (found != nullptr && found->pw_dir != nullptr) return found->pw_dir;
  return {};
}

const char* line_end() {
#ifdef _WIN32
  return "\r\n";
#else
  return "\n";
#endif
}

}  // namespace marrowfen::sysinfo
