#pragma once
// What a reader makes of the system service from the outside: its status
// snapshot (if it runs) and, where the service manager can be asked, the
// unit's state. One judgement and one line for `status`, and the facts a
// desktop shows; no secret is in any of it.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/json/json.h"
#include "platform/service_manager/system_service.h"
#include "service/status_snapshot.h"

namespace marrowfen::service {

enum class Health {
  healthy,       // runs, connected, its loop within its bounds
  starting,      // started, not yet through its first pass
  reconnecting,  // runs, riding out an outage of the Marrowfen service
  overdue,       // runs, but its loop has shown no sign of life in time: it may hang
  in_memory,     // runs and prints, but cannot keep its job journal on disk
  stopped,       // ended by a stop or a failure, or not running at all
  unreadable,    // its snapshot cannot be read
};

struct ServiceView {
  Health health = Health::stopped;
  std::string summary;   // one line, words from outside as they stand
  Json facts = Json::object();

  bool healthy() const { return health == Health::healthy; }
};

// The snapshot as read (none: no file; an error text: unreadable), the unit's
// state when the manager could be asked, and the wall-clock time now.
struct ServiceObservation {
  std::optional<StatusSnapshot> snapshot;
  std::optional<std::string> snapshot_error;
  std::optional<system_service::UnitState> unit;
  std::optional<std::string> unit_error;
  double now = 0;
};

// Reads the snapshot in `snapshot_file` and asks `service` (when there is
// one) about the unit; never throws.
ServiceObservation observe_service(const std::filesystem::path& snapshot_file, system_service::SystemService* service,
                                   double now);

// This computer's system service, now: its snapshot in its runtime directory
// and, where the service manager can be asked, its unit. What `status` and a
// desktop beside the service read.
ServiceObservation observe_system_service();

// Whether the system service is set up here at all: it runs, has a snapshot,
// or the manager starts it with the system.
bool service_present(const ServiceObservation& seen);

ServiceView view_service(const ServiceObservation& seen);

// "3 s", "4 min", "2 h", "3 days".
std::string elapsed_text(double seconds);

}  // namespace marrowfen::service
