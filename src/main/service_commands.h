#pragma once
// The system service's commands, for an administrator: `service install`
// registers it with the service manager (started with the system, restarted
// after a failure) and `service uninstall` takes it off again; `service pair`
// and `service login` enrol it (its configuration and its credential sealed
// for this machine, the service restarted when it runs), `service status`
// checks it, `service remove` logs it out and removes its enrolment;
// `service run` is what its service manager starts.

#include <functional>
#include <memory>
#include <string>

#include "config/service_store.h"
#include "main/command_line.h"
#include "main/status_command.h"
#include "platform/service_manager/system_service.h"

namespace marrowfen::cli {

// The same commands without the desktop, which the service runs where it is
// installed beside this program.
inline constexpr const char* HEADLESS_PROGRAM = "marrowfen-connect-agent";

// What a command refuses with when not run by an administrator:
// "The system service is managed by an administrator: run this command as
// root (sudo marrowfen-connect service ...)." on Linux.
std::string not_administrator_message(const system_service::Advice& advice);

void service_install(const Options& options);
void service_uninstall(const Options& options);
void service_pair(const Options& options);
void service_login(const Options& options);
int service_status(const Options& options);   // 0 when every check passed, 1 otherwise
void service_remove(const Options& options);
void service_run(const Options& options);

// What the administrator's commands act on: this system's service, or a test's.
struct ServiceSetting {
  system_service::Locations places;
  std::shared_ptr<system_service::SystemService> service;
  bool administrator = false;
  system_service::Advice advice = config::system_service_advice();
  // Makes the service's folders before anything is written there.
  std::function<void(const system_service::Locations&)> prepare = [](const system_service::Locations& places) {
    system_service::prepare_locations(config::SYSTEM_SERVICE_NAME, places);
  };
};

// How this program registers the system service: the program without the
// desktop beside this one (this one where there is none), `service run`.
system_service::Registration service_registration();
// Throws system_service::ServiceError where the system has no service support.
ServiceSetting system_service_setting();

// The commands over a setting of their own. Each refuses with
// not_administrator_message() unless the setting is an administrator's, and
// chooses the service's store for the rest of the process.
// `enrol` is the user's command that enrols (`pair` or `account_login`).
void enrol_service(const Options& options, const ServiceSetting& setting, void (*enrol)(const Options&));
void remove_service(const ServiceSetting& setting);
// Registers the service, started now when it is enrolled.
void install_service(const ServiceSetting& setting, const system_service::Registration& registration);
void uninstall_service(const ServiceSetting& setting, const system_service::Registration& registration);
// The checks: enrolment, credential, unit, agent (the snapshot); `now` in
// wall-clock seconds.
StatusReport collect_service_status(const ServiceSetting& setting, double now);

}  // namespace marrowfen::cli
