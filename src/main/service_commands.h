#pragma once
// The system service's commands, for an administrator: `service pair` and
// `service login` enrol it (its configuration and its credential sealed for
// this machine, the service restarted when it runs), `service status` checks
// it, `service remove` logs it out and removes it; `service run` is what its
// service manager starts.

#include <memory>

#include "main/command_line.h"
#include "main/status_command.h"
#include "platform/service_manager/system_service.h"

namespace marrowfen::cli {

inline constexpr const char* NOT_ADMINISTRATOR =
    "The system service is managed by an administrator: run this command as root (sudo marrowfen-connect "
    "service ...).";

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
};
// Throws system_service::ServiceError where the system has no service support.
ServiceSetting system_service_setting();

// The commands over a setting of their own. Each refuses with
// NOT_ADMINISTRATOR unless the setting is an administrator's, and chooses
// the service's store for the rest of the process.
// `enrol` is the user's command that enrols (`pair` or `account_login`).
void enrol_service(const Options& options, const ServiceSetting& setting, void (*enrol)(const Options&));
void remove_service(const ServiceSetting& setting);
// The checks: enrolment, credential, unit, agent (the snapshot); `now` in
// wall-clock seconds.
StatusReport collect_service_status(const ServiceSetting& setting, double now);

}  // namespace marrowfen::cli
