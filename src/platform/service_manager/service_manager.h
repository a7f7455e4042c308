#pragma once
// The running service and the service manager that started it: the
// notifications it expects (systemd's notification socket on Linux, the
// service control manager's status reports on Windows), its watchdog, the
// places it handed over to the process, and the system's own log of services'
// events. Outside a service manager (or one that expects no notifications) the
// notifications do nothing and the places are none.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/sync/stop.h"

namespace marrowfen::service_manager {

// How a service names itself to its service manager and to the system's log
// of events.
struct ServeOptions {
  std::string name;          // the service's name with its manager
  std::string event_source;  // the source of its events (record_event)
  std::string not_started;   // the failure's text when no service manager started this process
};

// Runs `body` as the service of the service manager that started this
// process, with a stop that the manager's own stop sets (and `stop`, the
// command's, too), and returns or throws as `body` did. Linux: systemd's stop
// is SIGTERM, which already sets `stop`; `body` runs at once. Windows: the
// service control manager's dispatcher runs `body` as the service's main
// function: its stop, shutdown and pre-shutdown controls set the stop (the
// service then reports that it stops, within a wait hint renewed every second,
// for at most 30 s, after which the process ends), the notifications below
// become its status reports and its watchdog, and a body that throws ends the
// service with a failure the manager records. Throws
// std::runtime_error(options.not_started) when no service manager started
// this process as a service.
void serve(const ServeOptions& options, const StopToken& stop, const std::function<void(const StopToken&)>& body);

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

// How serious an event of the service is.
enum class EventType { information, warning, error };

// Writes `text` to the system's log of events under `source` (Windows: the
// Application event log, event `id` of the source's message file, in which
// each of the events 1 to EVENT_ID_LIMIT is the text itself). Linux: nothing
// (the service's log lines are in the journal, and systemd records starts and
// stops itself). Never fails.
inline constexpr unsigned EVENT_ID_LIMIT = 16;
// The events that serve() writes itself: the work did not end within its
// stop's limit; its watchdog found it hanging.
inline constexpr unsigned EVENT_STOP_TOO_LONG = 15;
inline constexpr unsigned EVENT_HANGING = 16;
void record_event(const std::string& source, EventType type, unsigned id, const std::string& text);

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
