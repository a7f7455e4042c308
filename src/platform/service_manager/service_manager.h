#pragma once
// The running service and the service manager that started it: the
// notifications it expects (systemd's notification socket on Linux), its
// watchdog, and the places it handed over to the process. Outside a service
// manager (or one that expects no notifications) the notifications do nothing
// and the places are none.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace marrowfen::service_manager {

// Whether a service manager listens to this process's notifications.
bool listening();

// The service is ready; `status` is the one line the manager shows beside it.
// Control characters in a status text are sent as blanks, so outside words in
// it cannot add assignments of their own to the notification.
void notify_ready(const std::string& status);
// A new status line.
void notify_status(const std::string& status);
// The service is stopping, with a status line.
void notify_stopping(const std::string& status);
// The service is alive: one ping of the watchdog.
void notify_watchdog();

// How often the service manager wants a watchdog ping at the latest, or none
// when it keeps no watchdog for this process.
std::optional<std::chrono::microseconds> watchdog_interval();

// The directories the service manager made for this run of the service
// (systemd: $CREDENTIALS_DIRECTORY, $STATE_DIRECTORY, $RUNTIME_DIRECTORY,
// $CONFIGURATION_DIRECTORY; the first entry where it lists several); none for
// those it did not hand over.
struct HandedOver {
  std::optional<std::filesystem::path> credentials;
  std::optional<std::filesystem::path> state;
  std::optional<std::filesystem::path> runtime;
  std::optional<std::filesystem::path> configuration;
};
HandedOver handed_over();

}  // namespace marrowfen::service_manager
