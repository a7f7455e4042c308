#pragma once
// The system service as an administrator manages it: where it keeps its
// configuration, its credential and its state on this system, whether the
// service manager has it and runs it, restarting and stopping it, and sealing
// its secret so that only the service manager can open it for the service.
// Linux: a systemd system unit and systemd-creds. Windows: a service of the
// service control manager under a virtual account of its own, its secret
// sealed with DPAPI for this machine in a file only that account, SYSTEM and
// the administrators may read.

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace marrowfen::system_service {

// The service manager or one of its tools failed, or is missing; the message
// says what to do where it can.
class ServiceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The fixed places of the service called `name`, whose files lie in a folder
// called `folder_name` (`name` when empty) where the system keeps one folder
// per program. Linux, for "example": /etc/example/,
// /etc/credstore.encrypted/example.token, /var/lib/example/, /run/example/.
// Windows, for "Example": %ProgramData%\Example\ for all of them (the
// credential example.token), and its log files in %ProgramData%\Example\logs.
struct Locations {
  std::filesystem::path config_dir;       // its configuration, written by the administrator
  std::filesystem::path credential_file;  // its secret, sealed for this machine
  std::string credential_name;            // the name the secret is sealed under (and handed over under)
  std::filesystem::path state_dir;        // what it keeps between runs
  std::filesystem::path runtime_dir;      // what it shows while it runs, readable by local users
  // Where the service writes log files of its own; none where the service
  // manager keeps its log (systemd's journal).
  std::optional<std::filesystem::path> log_dir = std::nullopt;
  // Whether the service manager opens the sealed secret and hands it over to
  // the service when it starts it (systemd's LoadCredentialEncrypted=);
  // otherwise the running service opens credential_file itself.
  bool credential_handed_over = true;
};
Locations locations(const std::string& name, const std::string& folder_name = {});

// Makes the folders of `places` that the system does not make for the service
// `name` itself, with the access it needs, or gives existing ones that access
// again: Windows, the configuration folder (and the logs inside) with full
// control for SYSTEM and the administrators, reading and making files of its
// own for the service's account, nothing for other users, nothing inherited
// from %ProgramData% (where any user may make folders: a folder there that is
// a link, or that another user made, is refused); Linux, nothing (the package
// and systemd make them). Throws ServiceError.
void prepare_locations(const std::string& name, const Locations& places);

// What an administrator is told to do on this system about the service `name`
// of the program `program`, whose files lie in `folder_name` (as for
// locations()). Linux words as examples.
struct Advice {
  std::string unit;              // how the service manager names it: "example.service"
  std::string as_administrator;  // "run this command as root (sudo example service ...)"
  std::string enrol;             // "sudo example service pair or service login"
  std::string enable;            // "systemctl enable --now example": registered, started now and with the system
  std::string start;             // "systemctl start example"
  std::string installed_by;      // "the Debian package installs it"
  std::string installs_unit;     // "the Debian package installs example.service"
  std::string log;               // "journalctl -u example"
  // Why `service run` started by hand does not run.
  std::string only_by_manager;   // "... runs only as its service manager starts it (systemctl start example)."
};
Advice advice(const std::string& name, const std::string& program, const std::string& folder_name = {});

// Whether this process may manage system services (root on Linux).
bool is_administrator();

// How the service is registered with the service manager.
struct Registration {
  std::string display_name;   // what the manager's tools show
  std::string description;
  std::filesystem::path program;        // the program the manager starts
  std::vector<std::string> arguments;   // its arguments
  std::string event_source;   // Windows: the Event Log's source of its events, whose messages `program` holds
};

// What install() could not set because the service manager does not keep it
// (an older or partial implementation): one line each.
struct InstallReport {
  std::vector<std::string> not_kept;
};

struct UnitState {
  bool known = false;    // the service manager has the service (the package installed it)
  bool enabled = false;  // it starts when the system starts
  bool active = false;   // it runs now, or is starting or stopping
  std::string description;  // the manager's own words, e.g. "active (running)", "failed (failed)"
};

class SystemService {
 public:
  virtual ~SystemService() = default;
  // Throws ServiceError when the service manager cannot be asked.
  virtual UnitState state() = 0;
  // Restarts the service when it runs (it then reads its configuration and
  // credential afresh); nothing when it does not. Throws ServiceError.
  virtual void restart_if_running() = 0;
  // Stops the service and keeps it from starting with the system. Throws
  // ServiceError.
  virtual void stop_and_disable() = 0;
  // `secret` encrypted for this machine under `name`: bytes that only this
  // machine opens again. Linux: by systemd-creds (TPM2 where the machine has
  // one, the machine's own key otherwise), the secret through a pipe, never
  // through a file. Windows: DPAPI with the machine's key and `name` as its
  // entropy. Throws ServiceError.
  virtual std::string seal(const std::string& name, const std::string& secret) = 0;
  // The secret that seal() made into `sealed` (through a pipe again): to check
  // that this machine still opens it, or to use it. Throws ServiceError.
  virtual std::string unseal(const std::string& name, const std::string& sealed) = 0;
  // Registers the service with the manager, set to start with the system and
  // to be restarted after a failure, or brings an existing registration up to
  // date; then starts it when `start_now` and it does not run. Linux: the
  // package's unit enabled. Windows: a service of its own process under the
  // account NT SERVICE\<name>, started automatically a little after the
  // system (delayed), restarted 30 s, 60 s and 5 min after a failure, with
  // time to stop cleanly at shutdown, and its Event Log source. Throws
  // ServiceError; this default says the manager cannot do it.
  virtual InstallReport install(const Registration& registration, bool start_now);
  // Stops the service (through its own stop) and takes it off the service
  // manager, with its Event Log source; nothing when it is not registered.
  // Linux: the unit stopped and disabled (the package owns it). Throws
  // ServiceError; this default says the manager cannot do it.
  virtual void uninstall(const Registration& registration);
};

// The service manager's hold on the service called `name`. Throws ServiceError
// where the system has no support for it.
std::shared_ptr<SystemService> make_system_service(const std::string& name);

}  // namespace marrowfen::system_service
