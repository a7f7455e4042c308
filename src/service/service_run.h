#pragma once
// The agent as the system service: what `service run` does once its service
// manager has started it. Its configuration and token come from the
// credentials the manager handed over (systemd), or from its configuration
// folder, the token opened by the service itself (Windows); its status goes to
// the snapshot in its runtime directory and to the manager (ready once the
// configuration and the token are loaded and discovery runs; the watchdog fed
// while the loop keeps within its bounds), its log lines to standard error
// (the journal) and, where the system keeps no log of that, to a rotating
// file of its own; its start, its stop and a failure that ends it to the
// system's log of events (Windows' Event Log).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/agent_control.h"
#include "platform/service_manager/service_manager.h"
#include "platform/service_manager/system_service.h"
#include "platform/sync/stop.h"
#include "service/status_keeper.h"

namespace marrowfen::service {

// The service's log file in its log folder, and the events it records.
inline constexpr const char* LOG_FILE_NAME = "service.log";
inline constexpr unsigned EVENT_STARTED = 1;
inline constexpr unsigned EVENT_STOPPED = 2;
inline constexpr unsigned EVENT_FAILED = 3;
inline constexpr unsigned EVENT_NOT_ENROLLED = 4;

// Where the running service finds and keeps its things.
struct ServicePlaces {
  std::filesystem::path credentials_dir;   // config.json and the token
  std::string credential_name;             // the token's name there
  std::filesystem::path state_dir;
  std::filesystem::path runtime_dir;       // the status snapshot
  // Its own log file's folder; none where the service manager keeps its log.
  std::optional<std::filesystem::path> log_dir = std::nullopt;
  // What opens the token, sealed in credentials_dir under credential_name,
  // when the service opens it itself (Windows); none when the manager handed
  // it over opened (systemd).
  std::shared_ptr<system_service::SystemService> unsealer = nullptr;
};

// The places the service manager handed over, the fixed ones where it gave
// none; throws std::runtime_error (the system's advice only_by_manager)
// where the manager hands the credentials over and did not.
ServicePlaces handed_over_places();

// What a test changes; the real ones when empty.
struct ServiceRunOptions {
  client::AgentOptions agent;     // its callbacks are the service's own
  ManagerNotices notices;
  std::function<void()> watchdog_ping;   // with a watchdog period of its own
  double watchdog_period = 0;            // 0: a third of the manager's interval, none when it keeps no watchdog
  // Where the service's events go: the system's log of events when empty.
  std::function<void(service_manager::EventType type, unsigned id, const std::string& text)> record_event;
};

// Runs the agent until `stop` (the service manager's stop) or a failure that
// ends the run, which it raises after the snapshot, the manager and the log of
// events were told. A stop while the configuration or the token is loaded
// starts nothing and throws Stopped. Without an enrolment the snapshot says
// so (failed), the log of events too, and the store's ConfigError is raised.
void run_service(const ServicePlaces& places, const StopToken& stop, ServiceRunOptions options = {});

}  // namespace marrowfen::service
