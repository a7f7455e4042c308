#pragma once
// The system service's store, in place of the user's: its configuration
// directory and its credential. An administrator's enrolment writes
// config.json into the service's configuration directory and seals the token
// for this machine; the running service finds both among the credentials that
// the service manager hands over when it starts it (config.json in the clear,
// the token opened for it: systemd), or in that directory, opening the token
// itself (Windows). Chosen once, at the start of a command, before any
// other call of the store; the user's directory and credential vault stay
// untouched.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "config/config_store.h"
#include "platform/service_manager/system_service.h"
#include "platform/vault/vault.h"

namespace marrowfen::config {

// The system service's name: its unit, its directories and its credential's.
inline constexpr const char* SYSTEM_SERVICE_NAME = "marrowfen-connect";
// The folder of its files where a system keeps one per program (Windows:
// %ProgramData%\Marrowfen Connect), its name in the service manager's tools,
// the source of its events, and its description.
inline constexpr const char* SYSTEM_SERVICE_FOLDER = CONFIG_DIRECTORY_NAME;
inline constexpr const char* SYSTEM_SERVICE_DISPLAY_NAME = "Marrowfen Connect";
inline constexpr const char* SYSTEM_SERVICE_EVENT_SOURCE = "Marrowfen Connect";
inline constexpr const char* SYSTEM_SERVICE_DESCRIPTION =
    "Prints the labels of a Marrowfen warehouse on the printers of this computer's network, with nobody signed in.";
// The program an administrator runs, as the messages name it.
inline constexpr const char* PROGRAM_NAME = "marrowfen-connect";
// The name under which the service manager hands config.json over.
inline constexpr const char* HANDED_OVER_CONFIG = "config.json";

// This system's places of the system service, and what its administrator is
// told to do there.
system_service::Locations system_service_locations();
system_service::Advice system_service_advice();

struct ServiceStore {
  std::filesystem::path config_dir;          // where config.json is
  std::shared_ptr<vault::Vault> credential;  // where the token is
  std::optional<std::filesystem::path> state_dir;   // what the running service keeps between runs
};

// From now on config_dir() is the store's directory and the token is the
// store's credential, for the rest of the process.
void use_service_store(ServiceStore store);
// Back to the user's directory and credential vault (for tests).
void use_user_store();
// Whether the process uses the system service's store.
bool using_service_store();
// Where the running system service keeps what must outlive a run (its job
// journal): the state directory the service manager made for it; none when
// this process is not the running service.
std::optional<std::filesystem::path> service_state_dir();
// The store's configuration directory, when the service's store is in use.
std::optional<std::filesystem::path> service_config_dir();

// The administrator's view: config.json in `places.config_dir` (owner-only,
// as root), the token sealed by `service` into `places.credential_file`.
ServiceStore administrator_store(const system_service::Locations& places,
                                 std::shared_ptr<system_service::SystemService> service);

// The running service's view: config.json and the token among the credentials
// in `credentials_dir`, the token under `credential_name`; read-only.
ServiceStore running_service_store(const std::filesystem::path& credentials_dir, const std::string& credential_name,
                                   std::optional<std::filesystem::path> state_dir);
// The running service's view where it opens its sealed token itself
// (Windows): config.json in `places.config_dir`, the token sealed in
// `places.credential_file`, opened by `service`; read-only.
ServiceStore running_sealed_store(const system_service::Locations& places,
                                  std::shared_ptr<system_service::SystemService> service);

}  // namespace marrowfen::config
