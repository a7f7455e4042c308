/*
 * Answers the same questions through the Win32 API, in UTF-16 inside and UTF-8 at the std::string
 * borders. Environment lookups all go through wide_env, which keeps a variable that is not set
 * apart from an empty one. The directory functions fall from their own variable to home_dir and
 * then to the shell's known folder, so an empty path from home_dir is the signal to go on.
 */
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <cwchar>
#include <vector>

#include "platform/sysinfo/sysinfo.h"
#include "platform/windows/utf16.h"

namespace marrowfen::sysinfo {
namespace {

// The real version: GetVersionEx answers what the program's manifest claims to
// support, RtlGetVersion does not.
struct Version {
  // Zeros stand for a version that could not be read; os_description tests major for this.
  unsigned long major = 0, minor = 0, build = 0;
};

Version windows_version() {
  Version version;
  using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (!ntdll) return version;
  auto rtl_get_version =
      reinterpret_cast<RtlGetVersionFunction>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
  OSVERSIONINFOW info{};
  // RtlGetVersion reads this size to know which structure it was given, so it is set before the
  // call.
  info.dwOSVersionInfoSize = sizeof info;
  if (rtl_get_version && rtl_get_version(&info) == 0) {
    version.major = info.dwMajorVersion;
    version.minor = info.dwMinorVersion;
    version.build = info.dwBuildNumber;
  }
  return version;
}

std::string machine_name() {
  SYSTEM_INFO info{};
  ::GetNativeSystemInfo(&info);
  // The native call gives the machine's own architecture even to a 32-bit program under WOW64,
  // which would otherwise see x86 on an AMD64 system.
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64: return "AMD64";
    case PROCESSOR_ARCHITECTURE_ARM64: return "ARM64";
    case PROCESSOR_ARCHITECTURE_INTEL: return "x86";
    case PROCESSOR_ARCHITECTURE_ARM: return "ARM";
    default: return "";
  }
}

std::optional<std::wstring> wide_env(const wchar_t* name) {
  const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::wstring();
  }
  std::wstring value(size, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(name, value.data(), size);
  // The first call counts the terminator and the second does not: a value of 5 characters gives
  // size 6, then length 5. If the variable grew in between, length is the new size needed and the
  // value comes back empty.
  value.resize(length < size ? length : 0);
  return value;
}

}  // namespace

std::string host_name() {
  wchar_t buffer[MAX_COMPUTERNAME_LENGTH + 256] = {};
  // Counted in characters, not bytes; on success the call replaces it with the name's length
  // without the terminator.
  DWORD size = sizeof buffer / sizeof buffer[0];
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buffer, &size)) return "";
  return windows::narrow(std::wstring_view(buffer, size));
}

std::string os_name() { return "windows"; }

std::string os_description() {
  const Version version = windows_version();
  // Without a version the result is just "Windows-AMD64", or "Windows" when machine_name is empty
  // too, since platform_string skips empty parts.
  if (version.major == 0) return detail::platform_string({"Windows", machine_name()});
  // Windows 11 still calls itself 10.0; its builds start at 22000.
  std::string release = std::to_string(version.major);
  // Build 22631 of 10.0 gives "Windows-11-10.0.22631-AMD64": only the release changes, the full
  // number stays as reported.
  if (version.major == 10 && version.build >= 22000) release = "11";
  const std::string full = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                           std::to_string(version.build);
  return detail::platform_string({"Windows", release, full, machine_name()});
}

std::optional<std::string> getenv(const std::string& name) {
  const auto wide_name = windows::try_widen(name);
  if (!wide_name || wide_name->empty()) return std::nullopt;
  const auto value = wide_env(wide_name->c_str());
  if (!value) return std::nullopt;
  return windows::narrow(*value);
}

std::filesystem::path home_dir() {
  if (auto profile = wide_env(L"USERPROFILE"); profile && !profile->empty()) return *profile;
  auto drive = wide_env(L"HOMEDRIVE");
  auto path = wide_env(L"HOMEPATH");
  // HOMEPATH carries no drive letter, so HOMEDRIVE goes in front as plain text: "C:" and
  // "\Users\me" make "C:\Users\me".
  if (path && !path->empty()) return (drive ? *drive : std::wstring()) + *path;
  return {};
}

std::filesystem::path user_config_root() {
  // An empty APPDATA counts as not set: it would put the directory under the
  // working directory.
  if (auto appdata = wide_env(L"APPDATA"); appdata && !appdata->empty()) return *appdata;
  if (auto home = home_dir(); !home.empty()) return home;
  // Neither is set (a service, a stripped environment): the folder APPDATA
  // names, as the shell knows it.
  wchar_t* roaming = nullptr;
  std::filesystem::path root;
  // The assignment copies the text, so the shell's buffer can be freed right after; on failure
  // root stays empty.
  if (::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &roaming) == S_OK) root = roaming;
  ::CoTaskMemFree(roaming);
  return root;
}

std::filesystem::path user_state_dir(const std::string& /*unix_name*/, const std::string& display_name) {
  std::filesystem::path root;
  if (auto local = wide_env(L"LOCALAPPDATA"); local && !local->empty()) {
    root = *local;
  } else if (auto home = home_dir(); !home.empty()) {
    root = home / L"AppData" / L"Local";
  } else {
    wchar_t* known = nullptr;
    if (::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &known) == S_OK) root = known;
    ::CoTaskMemFree(known);
  }
  return root / windows::widen(display_name);
}

const char* line_end() { return "\r\n"; }

std::vector<std::string> ui_font_families() { return {"Segoe UI", "Tahoma", "Arial", "DejaVu Sans"}; }

std::filesystem::path path_from_utf8(const std::string& text) {
  auto wide = windows::try_widen(text);
  // char8_t text is read as UTF-8 by the path itself, while a plain std::string would be read in
  // the process's code page.
  if (!wide) return std::filesystem::path(std::u8string(text.begin(), text.end()));
  return std::filesystem::path(*wide);
}

std::string path_to_utf8(const std::filesystem::path& path) { return windows::narrow(path.native()); }

}  // namespace marrowfen::sysinfo
