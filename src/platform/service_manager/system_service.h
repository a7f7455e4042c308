#pragma once
// The system service as an administrator manages it: where it keeps its
// configuration, its credential and its state on this system, whether the
// service manager has it and runs it, restarting and stopping it, and sealing
// its secret so that only the service manager can open it for the service.
// Linux: a systemd system unit and systemd-creds; other systems say that they
// do not support it yet.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace marrowfen::system_service {

// The service manager or one of its tools failed, or is missing; the message
// says what to do where it can.
class ServiceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The fixed places of the service called `name` (Linux, for "example":
// /etc/example/, /etc/credstore.encrypted/example.token, /var/lib/example/,
// /run/example/).
struct Locations {
  std::filesystem::path config_dir;       // its configuration, written by the administrator
  std::filesystem::path credential_file;  // its secret, sealed for this machine
  std::string credential_name;            // the name the service manager hands the secret over under
  std::filesystem::path state_dir;        // what it keeps between runs
  std::filesystem::path runtime_dir;      // what it shows while it runs, readable by local users
};
Locations locations(const std::string& name);

// Whether this process may manage system services (root on Linux).
bool is_administrator();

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
  // `secret` encrypted for this machine under `name` (TPM2 where the machine
  // has one, the machine's own key otherwise): bytes that only this machine's
  // service manager opens. The secret goes to the encrypting tool through a
  // pipe, never through a file. Throws ServiceError.
  virtual std::string seal(const std::string& name, const std::string& secret) = 0;
  // The secret that seal() made into `sealed`, through a pipe again: to check
  // that this machine still opens it, or to use it once more. Throws
  // ServiceError.
  virtual std::string unseal(const std::string& name, const std::string& sealed) = 0;
};

// The service manager's hold on the service called `name`. Throws ServiceError
// where the system has no support for it.
std::shared_ptr<SystemService> make_system_service(const std::string& name);

}  // namespace marrowfen::system_service
