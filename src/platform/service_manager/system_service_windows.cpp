// The system service on Windows: a service of the service control manager
// running its own process under the virtual account NT SERVICE\<name> (an
// account of its own, with no password and no rights beyond what the service
// is given: its files and the network), its files in one folder under
// %ProgramData% that only SYSTEM, the administrators and that account reach,
// and its secret sealed with DPAPI for this machine.
//
// Why DPAPI with the machine's key in an ACL'd file, not the account's own
// Credential Manager: the administrator who enrols the service, from an
// elevated prompt or an installer running as SYSTEM, is not the service's
// account and cannot write that account's vault; the machine's key can be
// used by both, and the file's ACL is what confines it to the service, SYSTEM
// and the administrators (who can read any service's secrets in any design).
// A copy of the file taken off the machine (a backup, an image of the disk)
// opens nowhere else.

#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <dpapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/service_manager/system_service.h"
#include "platform/windows/handle.h"
#include "platform/windows/service_account.h"
#include "platform/windows/utf16.h"

namespace marrowfen::system_service {

namespace fs = std::filesystem;

namespace {

using windows::error_text;
using windows::narrow;
using windows::widen;

constexpr const wchar_t* EVENT_LOG_KEY = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
// How long a start or stop of the service may take before the command gives up
// on it (the service's own stop takes at most 30 s).
constexpr auto CONTROL_TIMEOUT = std::chrono::seconds(60);
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(200);
// A failure: restarted after 30 s, five times within ten minutes at most, as
// the Linux unit's Restart=on-failure with its start limit.
constexpr DWORD RESTART_DELAY_MS = 30000;
constexpr int RESTARTS = 5;
constexpr DWORD FAILURE_RESET_SECONDS = 600;
// What the service needs of the shutdown: its stop's own limit and a margin.
constexpr DWORD PRESHUTDOWN_TIMEOUT_MS = 35000;
// The one privilege the service's process keeps.
constexpr wchar_t REQUIRED_PRIVILEGES[] = L"SeChangeNotifyPrivilege\0";
// Reading and listing, for the service's account (FILE_GENERIC_READ |
// FILE_GENERIC_EXECUTE); making files and folders in its own folder
// (FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY); changing what is there
// (FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE).
constexpr const wchar_t* READ_ACCESS = L"0x1200a9";
constexpr const wchar_t* ADD_ACCESS = L"0x6";
constexpr const wchar_t* MODIFY_ACCESS = L"0x1301bf";

[[noreturn]] void fail(const std::string& doing, DWORD error = ::GetLastError()) {
  throw ServiceError(doing + " failed: " + error_text(error));
}

struct ServiceHandleClose {
  void operator()(SC_HANDLE handle) const { ::CloseServiceHandle(handle); }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleClose>;

struct LocalFreeMemory {
  void operator()(void* memory) const { ::LocalFree(memory); }
};

ScHandle open_manager(DWORD access) {
  ScHandle manager(::OpenSCManagerW(nullptr, nullptr, access));
  if (!manager) fail("opening the service control manager");
  return manager;
}

std::string state_word(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return "stopped";
    case SERVICE_START_PENDING:
      return "starting";
    case SERVICE_STOP_PENDING:
      return "stopping";
    case SERVICE_RUNNING:
      return "running";
    case SERVICE_CONTINUE_PENDING:
      return "continuing";
    case SERVICE_PAUSE_PENDING:
      return "pausing";
    case SERVICE_PAUSED:
      return "paused";
    default:
      return "in state " + std::to_string(state);
  }
}

SERVICE_STATUS_PROCESS query_status(SC_HANDLE service, const std::string& name) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                              &needed))
    fail("asking the service manager about " + name);
  return status;
}

// How the last run ended, in words, for a stopped service.
std::string ending_of(const SERVICE_STATUS_PROCESS& status) {
  if (status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR)
    return "ended with service error " + std::to_string(status.dwServiceSpecificExitCode);
  if (status.dwWin32ExitCode != NO_ERROR) return "ended with: " + error_text(status.dwWin32ExitCode);
  return {};
}

// Waits until the service is in `wanted`, or in `gives_up_at` (none when 0).
// Returns the last status seen.
SERVICE_STATUS_PROCESS wait_for_state(SC_HANDLE service, const std::string& name, DWORD wanted, DWORD gives_up_at) {
  const auto deadline = std::chrono::steady_clock::now() + CONTROL_TIMEOUT;
  while (true) {
    const SERVICE_STATUS_PROCESS status = query_status(service, name);
    if (status.dwCurrentState == wanted || (gives_up_at != 0 && status.dwCurrentState == gives_up_at)) return status;
    if (std::chrono::steady_clock::now() >= deadline)
      throw ServiceError(name + " is still " + state_word(status.dwCurrentState) + " after " +
                         std::to_string(CONTROL_TIMEOUT.count()) + " s");
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
}

// Asks the service to stop (its own stop) and waits until it has.
void stop_service(SC_HANDLE service, const std::string& name) {
  SERVICE_STATUS_PROCESS status = query_status(service, name);
  if (status.dwCurrentState == SERVICE_STOPPED) return;
  if (status.dwCurrentState != SERVICE_STOP_PENDING) {
    SERVICE_STATUS ignored{};
    if (!::ControlService(service, SERVICE_CONTROL_STOP, &ignored)) {
      const DWORD error = ::GetLastError();
      if (error != ERROR_SERVICE_NOT_ACTIVE && error != ERROR_SERVICE_CANNOT_ACCEPT_CTRL)
        fail("stopping " + name, error);
    }
  }
  wait_for_state(service, name, SERVICE_STOPPED, 0);
}

// Starts the service and waits until it runs; one that stops instead failed.
void start_service(SC_HANDLE service, const std::string& name) {
  // A run still stopping (an installer's stop just asked for) ends first:
  // started now, it would be taken for the run that is ending.
  if (query_status(service, name).dwCurrentState == SERVICE_STOP_PENDING)
    wait_for_state(service, name, SERVICE_STOPPED, 0);
  if (!::StartServiceW(service, 0, nullptr)) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_SERVICE_ALREADY_RUNNING) fail("starting " + name, error);
  }
  const SERVICE_STATUS_PROCESS status = wait_for_state(service, name, SERVICE_RUNNING, SERVICE_STOPPED);
  if (status.dwCurrentState == SERVICE_STOPPED) {
    const std::string ending = ending_of(status);
    throw ServiceError(name + " did not start" + (ending.empty() ? std::string() : " (it " + ending + ")") +
                       "; see the Application event log");
  }
}

// A command line's word, quoted as CommandLineToArgvW reads it back.
std::wstring quoted(const std::wstring& word) {
  if (!word.empty() && word.find_first_of(L" \t\"") == std::wstring::npos) return word;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : word) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

// The program's path always quoted, so that a path with blanks is never
// read as a shorter program plus arguments.
std::wstring command_line(const Registration& registration) {
  std::wstring line = L"\"" + registration.program.native() + L"\"";
  for (const auto& argument : registration.arguments) line += L" " + quoted(widen(argument));
  return line;
}

std::wstring account_of(const std::string& name) { return L"NT SERVICE\\" + widen(name); }

// A setting of ChangeServiceConfig2W that is then read back: the manager's
// answer, or what it kept, decides.
template <typename Value, typename Check>
void set_and_check(SC_HANDLE service, DWORD level, Value value, Check kept, const std::string& what,
                   InstallReport& report) {
  if (!::ChangeServiceConfig2W(service, level, &value)) {
    report.not_kept.push_back(what + " (" + error_text(::GetLastError()) + ")");
    return;
  }
  std::vector<BYTE> buffer(8192);
  DWORD needed = 0;
  if (!::QueryServiceConfig2W(service, level, buffer.data(), static_cast<DWORD>(buffer.size()), &needed)) {
    report.not_kept.push_back(what + " (the service manager does not say what it keeps)");
    return;
  }
  if (!kept(buffer.data())) report.not_kept.push_back(what + " (the service manager did not keep it)");
}

void register_event_source(const Registration& registration) {
  const std::wstring key_name = EVENT_LOG_KEY + widen(registration.event_source);
  HKEY key = nullptr;
  LSTATUS status = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_SET_VALUE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) fail("registering the event source " + registration.event_source, status);
  const std::wstring file = registration.program.native();
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  status = ::RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                            static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
  if (status == ERROR_SUCCESS)
    status = ::RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                              sizeof types);
  ::RegCloseKey(key);
  if (status != ERROR_SUCCESS) fail("registering the event source " + registration.event_source, status);
}

void remove_event_source(const Registration& registration) {
  if (registration.event_source.empty()) return;
  const std::wstring key_name = EVENT_LOG_KEY + widen(registration.event_source);
  const LSTATUS status = ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, key_name.c_str());
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
    fail("removing the event source " + registration.event_source, status);
}

class WindowsService : public SystemService {
 public:
  explicit WindowsService(std::string name) : _name(std::move(name)), _wide(widen(_name)) {}

  UnitState state() override {
    const ScHandle manager = open_manager(SC_MANAGER_CONNECT);
    ScHandle service(::OpenServiceW(manager.get(), _wide.c_str(), SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
    if (!service) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_SERVICE_DOES_NOT_EXIST) return UnitState{false, false, false, "not installed"};
      fail("asking the service manager about " + _name, error);
    }
    DWORD needed = 0;
    ::QueryServiceConfigW(service.get(), nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed > 0 ? needed : sizeof(QUERY_SERVICE_CONFIGW));
    if (!::QueryServiceConfigW(service.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()),
                               static_cast<DWORD>(buffer.size()), &needed))
      fail("asking the service manager about " + _name);
    const auto* config = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buffer.data());
    const SERVICE_STATUS_PROCESS status = query_status(service.get(), _name);
    UnitState unit;
    unit.known = true;
    unit.enabled = config->dwStartType == SERVICE_AUTO_START || config->dwStartType == SERVICE_BOOT_START ||
                   config->dwStartType == SERVICE_SYSTEM_START;
    unit.active = status.dwCurrentState != SERVICE_STOPPED;
    unit.description = state_word(status.dwCurrentState);
    if (!unit.active) {
      const std::string ending = ending_of(status);
      if (!ending.empty()) unit.description += " (" + ending + ")";
    }
    return unit;
  }

  void restart_if_running() override {
    const ScHandle manager = open_manager(SC_MANAGER_CONNECT);
    ScHandle service(::OpenServiceW(manager.get(), _wide.c_str(), SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS));
    if (!service) {
      if (::GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return;
      fail("opening " + _name);
    }
    if (query_status(service.get(), _name).dwCurrentState == SERVICE_STOPPED) return;
    stop_service(service.get(), _name);
    start_service(service.get(), _name);
  }

  // Stopped, and started by hand only from now on.
  void stop_and_disable() override {
    const ScHandle manager = open_manager(SC_MANAGER_CONNECT);
    ScHandle service(::OpenServiceW(manager.get(), _wide.c_str(),
                                    SERVICE_STOP | SERVICE_QUERY_STATUS | SERVICE_CHANGE_CONFIG));
    if (!service) {
      if (::GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return;
      fail("opening " + _name);
    }
    stop_service(service.get(), _name);
    if (!::ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
      fail("keeping " + _name + " from starting with the system");
  }

  std::string seal(const std::string& name, const std::string& secret) override {
    DATA_BLOB in{static_cast<DWORD>(secret.size()), reinterpret_cast<BYTE*>(const_cast<char*>(secret.data()))};
    DATA_BLOB entropy{static_cast<DWORD>(name.size()), reinterpret_cast<BYTE*>(const_cast<char*>(name.data()))};
    DATA_BLOB out{};
    const std::wstring description = widen(name);
    if (!::CryptProtectData(&in, description.c_str(), &entropy, nullptr, nullptr,
                            CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out))
      fail("encrypting the credential with DPAPI");
    std::string sealed(reinterpret_cast<const char*>(out.pbData), out.cbData);
    ::LocalFree(out.pbData);
    return sealed;
  }

  std::string unseal(const std::string& name, const std::string& sealed) override {
    DATA_BLOB in{static_cast<DWORD>(sealed.size()), reinterpret_cast<BYTE*>(const_cast<char*>(sealed.data()))};
    DATA_BLOB entropy{static_cast<DWORD>(name.size()), reinterpret_cast<BYTE*>(const_cast<char*>(name.data()))};
    DATA_BLOB out{};
    if (!::CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
      fail("decrypting the credential with DPAPI");
    std::string secret(reinterpret_cast<const char*>(out.pbData), out.cbData);
    ::SecureZeroMemory(out.pbData, out.cbData);
    ::LocalFree(out.pbData);
    return secret;
  }

  InstallReport install(const Registration& registration, bool start_now) override {
    const ScHandle manager = open_manager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    const std::wstring command = command_line(registration);
    const std::wstring account = account_of(_name);
    const std::wstring display = widen(registration.display_name);
    ScHandle service(::OpenServiceW(manager.get(), _wide.c_str(), SERVICE_ALL_ACCESS));
    if (service) {
      if (!::ChangeServiceConfigW(service.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                  command.c_str(), nullptr, nullptr, nullptr, account.c_str(), nullptr,
                                  display.c_str()))
        fail("changing the registration of " + _name);
    } else {
      const DWORD error = ::GetLastError();
      if (error != ERROR_SERVICE_DOES_NOT_EXIST) fail("opening " + _name, error);
      service.reset(::CreateServiceW(manager.get(), _wide.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                     command.c_str(), nullptr, nullptr, nullptr, account.c_str(), nullptr));
      if (!service) fail("registering " + _name);
    }

    InstallReport report;
    std::wstring description = widen(registration.description);
    set_and_check(
        service.get(), SERVICE_CONFIG_DESCRIPTION, SERVICE_DESCRIPTIONW{description.data()},
        [&](const BYTE* data) {
          const auto* kept = reinterpret_cast<const SERVICE_DESCRIPTIONW*>(data);
          return kept->lpDescription && description == kept->lpDescription;
        },
        "its description", report);
    set_and_check(
        service.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO, SERVICE_DELAYED_AUTO_START_INFO{TRUE},
        [](const BYTE* data) { return reinterpret_cast<const SERVICE_DELAYED_AUTO_START_INFO*>(data)->fDelayedAutostart; },
        "the delayed automatic start", report);
    std::array<SC_ACTION, RESTARTS + 1> actions{};
    for (int i = 0; i < RESTARTS; ++i) actions[i] = {SC_ACTION_RESTART, RESTART_DELAY_MS};
    actions[RESTARTS] = {SC_ACTION_NONE, 0};
    set_and_check(
        service.get(), SERVICE_CONFIG_FAILURE_ACTIONS,
        SERVICE_FAILURE_ACTIONSW{FAILURE_RESET_SECONDS, nullptr, nullptr, static_cast<DWORD>(actions.size()),
                                 actions.data()},
        [&](const BYTE* data) {
          const auto* kept = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(data);
          if (kept->dwResetPeriod != FAILURE_RESET_SECONDS || kept->cActions != actions.size() || !kept->lpsaActions)
            return false;
          for (std::size_t i = 0; i < actions.size(); ++i)
            if (kept->lpsaActions[i].Type != actions[i].Type || kept->lpsaActions[i].Delay != actions[i].Delay)
              return false;
          return true;
        },
        "the restarts after a failure", report);
    // A run that ends on a failure is restarted as a crashed one is.
    set_and_check(
        service.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, SERVICE_FAILURE_ACTIONS_FLAG{TRUE},
        [](const BYTE* data) {
          return reinterpret_cast<const SERVICE_FAILURE_ACTIONS_FLAG*>(data)->fFailureActionsOnNonCrashFailures;
        },
        "the restarts after a run that ended on a failure", report);
    set_and_check(
        service.get(), SERVICE_CONFIG_SERVICE_SID_INFO, SERVICE_SID_INFO{SERVICE_SID_TYPE_UNRESTRICTED},
        [](const BYTE* data) {
          return reinterpret_cast<const SERVICE_SID_INFO*>(data)->dwServiceSidType == SERVICE_SID_TYPE_UNRESTRICTED;
        },
        "the service's own SID", report);
    std::wstring privileges(REQUIRED_PRIVILEGES, sizeof REQUIRED_PRIVILEGES / sizeof(wchar_t));
    set_and_check(
        service.get(), SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, SERVICE_REQUIRED_PRIVILEGES_INFOW{privileges.data()},
        [&](const BYTE* data) {
          const auto* kept = reinterpret_cast<const SERVICE_REQUIRED_PRIVILEGES_INFOW*>(data);
          return kept->pmszRequiredPrivileges &&
                 std::wmemcmp(kept->pmszRequiredPrivileges, privileges.data(), privileges.size()) == 0;
        },
        "the one privilege it keeps", report);
    set_and_check(
        service.get(), SERVICE_CONFIG_PRESHUTDOWN_INFO, SERVICE_PRESHUTDOWN_INFO{PRESHUTDOWN_TIMEOUT_MS},
        [](const BYTE* data) {
          return reinterpret_cast<const SERVICE_PRESHUTDOWN_INFO*>(data)->dwPreshutdownTimeout == PRESHUTDOWN_TIMEOUT_MS;
        },
        "its time to stop at shutdown", report);

    if (!registration.event_source.empty()) register_event_source(registration);
    if (start_now && query_status(service.get(), _name).dwCurrentState != SERVICE_RUNNING)
      start_service(service.get(), _name);
    return report;
  }

  void uninstall(const Registration& registration) override {
    const ScHandle manager = open_manager(SC_MANAGER_CONNECT);
    ScHandle service(::OpenServiceW(manager.get(), _wide.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
    if (service) {
      stop_service(service.get(), _name);
      if (!::DeleteService(service.get()) && ::GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE)
        fail("taking " + _name + " off the service manager");
    } else if (::GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) {
      fail("opening " + _name);
    }
    remove_event_source(registration);
  }

 private:
  std::string _name;
  std::wstring _wide;
};

fs::path program_data() {
  PWSTR known = nullptr;
  fs::path root;
  if (::SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, &known) == S_OK) root = known;
  ::CoTaskMemFree(known);
  if (root.empty()) root = L"C:\\ProgramData";
  return root;
}

std::wstring sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return L"";
  std::wstring result(text);
  ::LocalFree(text);
  return result;
}

std::wstring process_user_sid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return L"";
  windows::Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return L"";
  return sid_text(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

// The account a SID names, for a message ("DOMAIN\user"), else the SID.
std::string account_words(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD name_size = 256, domain_size = 256;
  SID_NAME_USE use;
  if (::LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use))
    return narrow(std::wstring(domain) + L"\\" + name);
  return narrow(sid_text(sid));
}

// Gives the folder `path` the DACL of `sddl`, making it when it is missing;
// an existing one must be a plain folder whose owner is SYSTEM, the
// administrators, the one running this or the service.
void prepare_folder(const fs::path& path, const std::wstring& sddl, const std::wstring& service_sid) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &raw, nullptr))
    fail("describing the access to " + narrow(path.native()));
  const std::unique_ptr<void, LocalFreeMemory> descriptor(raw);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, raw, FALSE};
  if (::CreateDirectoryW(path.c_str(), &attributes)) return;
  DWORD error = ::GetLastError();
  if (error != ERROR_ALREADY_EXISTS) fail("making the folder " + narrow(path.native()), error);

  const DWORD kind = ::GetFileAttributesW(path.c_str());
  if (kind == INVALID_FILE_ATTRIBUTES) fail("reading the folder " + narrow(path.native()));
  if (!(kind & FILE_ATTRIBUTE_DIRECTORY))
    throw ServiceError(narrow(path.native()) + " is not a folder: remove it, then run this command again");
  if (kind & FILE_ATTRIBUTE_REPARSE_POINT)
    throw ServiceError(narrow(path.native()) +
                       " is a link to another place, which the service's files never go through: remove it, then run "
                       "this command again");
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR current = nullptr;
  error = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                  nullptr, &current);
  if (error != ERROR_SUCCESS) fail("reading the owner of " + narrow(path.native()), error);
  const std::unique_ptr<void, LocalFreeMemory> current_descriptor(current);
  const std::wstring owner_sid = sid_text(owner);
  const bool trusted = owner_sid == L"S-1-5-18" || owner_sid == L"S-1-5-32-544" || owner_sid == process_user_sid() ||
                       owner_sid == service_sid;
  if (!trusted)
    throw ServiceError(narrow(path.native()) + " belongs to " + account_words(owner) +
                       ", not to the administrators: remove it (or take it over), then run this command again");

  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  if (!::GetSecurityDescriptorDacl(raw, &present, &dacl, &defaulted))
    fail("describing the access to " + narrow(path.native()));
  error = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  dacl, nullptr);
  if (error != ERROR_SUCCESS) fail("giving " + narrow(path.native()) + " the service's access", error);
}

}  // namespace

Locations locations(const std::string& name, const std::string& folder_name) {
  const fs::path root = program_data() / widen(folder_name.empty() ? name : folder_name);
  Locations places;
  places.config_dir = root;
  places.credential_name = name + ".token";
  places.credential_file = root / widen(places.credential_name);
  places.state_dir = root;
  places.runtime_dir = root;
  places.log_dir = root / L"logs";
  places.credential_handed_over = false;
  return places;
}

// The SID of the virtual account NT SERVICE\<name>, as Windows derives it:
// S-1-5-80 followed by the SHA-1 of the name in upper case (UTF-16LE) as five
// 32-bit numbers, least significant byte first. Worked out here because the
// account exists only once the service does, and the folders may be made
// before.
std::wstring service_account_sid(const std::string& name) {
  std::wstring upper = widen(name);
  if (!upper.empty())
    ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, upper.c_str(), static_cast<int>(upper.size()),
                    upper.data(), static_cast<int>(upper.size()), nullptr, nullptr, 0);
  std::array<unsigned char, 20> digest{};
  BCRYPT_ALG_HANDLE sha1 = nullptr;
  bool hashed = ::BCryptOpenAlgorithmProvider(&sha1, BCRYPT_SHA1_ALGORITHM, nullptr, 0) == 0;
  hashed = hashed && ::BCryptHash(sha1, nullptr, 0, reinterpret_cast<PUCHAR>(upper.data()),
                                  static_cast<ULONG>(upper.size() * sizeof(wchar_t)), digest.data(), 20) == 0;
  if (sha1) ::BCryptCloseAlgorithmProvider(sha1, 0);
  if (!hashed) throw ServiceError("working out the service's account failed");
  std::wstring sid = L"S-1-5-80";
  for (int i = 0; i < 5; ++i) {
    const unsigned long part = static_cast<unsigned long>(digest[4 * i]) |
                               static_cast<unsigned long>(digest[4 * i + 1]) << 8 |
                               static_cast<unsigned long>(digest[4 * i + 2]) << 16 |
                               static_cast<unsigned long>(digest[4 * i + 3]) << 24;
    sid += L"-" + std::to_wstring(part);
  }
  return sid;
}

void prepare_locations(const std::string& name, const Locations& places) {
  const std::wstring service = service_account_sid(name);
  // The service reads everything here and makes files of its own (which it
  // then owns, CREATOR OWNER); the enrolment that the administrators write
  // here it only reads.
  prepare_folder(places.config_dir,
                 L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;" + std::wstring(READ_ACCESS) + L";;;" + service +
                     L")(A;;" + ADD_ACCESS + L";;;" + service + L")(A;OICIIO;FA;;;CO)",
                 service);
  if (places.log_dir)
    prepare_folder(*places.log_dir,
                   L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;" + std::wstring(MODIFY_ACCESS) + L";;;" + service +
                       L")",
                   service);
}

Advice advice(const std::string& name, const std::string& program, const std::string& folder_name) {
  const Locations places = locations(name, folder_name);
  const std::string logs = places.log_dir ? narrow(places.log_dir->native()) : std::string();
  Advice words;
  words.unit = "the Windows service " + name;
  words.as_administrator = "run this command from an elevated prompt (Run as administrator)";
  words.enrol = program + " service pair or service login from an elevated prompt";
  words.enable = program + " service install from an elevated prompt";
  words.start = "sc start " + name;
  words.installed_by = "the installer or " + program + " service install registers it";
  words.installs_unit = "the installer or " + program + " service install registers the Windows service " + name;
  words.log = "the Application event log (source " + (folder_name.empty() ? name : folder_name) + ") and " + logs;
  words.only_by_manager = "The system service runs only as the Windows service manager starts it (sc start " + name +
                          ").";
  return words;
}

// An elevated token: an administrator past the UAC prompt, or SYSTEM (an
// installer's deferred action).
bool is_administrator() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  windows::Handle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)) return false;
  return elevation.TokenIsElevated != 0;
}

std::shared_ptr<SystemService> make_system_service(const std::string& name) {
  return std::make_shared<WindowsService>(name);
}

}  // namespace marrowfen::system_service
