#pragma once
// The agent as the system service: what `service run` does once its service
// manager has started it. Its configuration and token come from the
// credentials the manager handed over, its status goes to the snapshot in its
// runtime directory and to the manager (ready once the configuration and the
// token are loaded and discovery runs; the watchdog fed while the loop keeps
// within its bounds), its log lines to standard error (the journal).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/agent_control.h"
#include "platform/sync/stop.h"
#include "service/status_keeper.h"

namespace marrowfen::service {

inline constexpr const char* NOT_HANDED_OVER =
    "The service manager handed over no credentials ($CREDENTIALS_DIRECTORY is not set): the system service runs "
    "only as its service manager starts it (systemctl start marrowfen-connect).";

// Where the running service finds and keeps its things.
struct ServicePlaces {
  std::filesystem::path credentials_dir;   // config.json and the token
  std::string credential_name;             // the token's name there
  std::filesystem::path state_dir;
  std::filesystem::path runtime_dir;       // the status snapshot
};

// The places the service manager handed over, the fixed ones where it gave
// none; throws std::runtime_error(NOT_HANDED_OVER) without credentials.
ServicePlaces handed_over_places();

// What a test changes; the real ones when empty.
struct ServiceRunOptions {
  client::AgentOptions agent;     // its callbacks are the service's own
  ManagerNotices notices;
  std::function<void()> watchdog_ping;   // with a watchdog period of its own
  double watchdog_period = 0;            // 0: a third of the manager's interval, none when it keeps no watchdog
};

// Runs the agent until `stop` (the command's: the service manager's stop
// signal) or a failure that ends the run, which it raises after the snapshot
// and the manager were told. A stop while the configuration or the token is
// loaded starts nothing and throws Stopped.
void run_service(const ServicePlaces& places, const StopToken& stop, ServiceRunOptions options = {});

}  // namespace marrowfen::service
