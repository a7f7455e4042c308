#pragma once
// What the running system service tells about itself: its status snapshot,
// rewritten as its agent reports, and the service manager's status line and
// readiness. Fed by the agent's callbacks (on the agent's thread) and by the
// stop (on any thread); never fails the agent: a snapshot that cannot be
// written costs a warning.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "client/agent_control.h"
#include "client/print_job.h"
#include "config/config_store.h"
#include "discovery/printer_discovery.h"
#include "journal/job_journal.h"
#include "platform/sync/clock.h"
#include "service/status_snapshot.h"

namespace marrowfen::service {

// What the service manager is told; the platform's notifications when empty.
struct ManagerNotices {
  std::function<void(const std::string& status)> ready;
  std::function<void(const std::string& status)> status;
  std::function<void(const std::string& status)> stopping;
};

class StatusKeeper {
 public:
  // `clock` gives the wall-clock times the snapshot holds.
  StatusKeeper(std::filesystem::path snapshot_file, const config::AgentConfig& config,
               std::shared_ptr<Clock> clock, ManagerNotices notices = {});

  // The discovery whose printers the snapshot lists.
  void watch(std::shared_ptr<discovery::PrinterDiscovery> discovery);
  // The job journal whose state (on disk or not, outcomes waiting) the
  // snapshot shows, read at every sign of life and every job's end.
  void watch_journal(std::shared_ptr<journal::JobJournal> journal);
  // The first snapshot: starting.
  void starting();
  // The agent's status changed.
  void changed(const client::AgentStatus& status);
  // A job's final status.
  void job_finished(client::JobStatus status, const std::string& detail);
  // The loop is alive, its next sign due within `seconds`. The first one
  // tells the service manager that the service is ready.
  void progress(double seconds);
  // A stop was asked for.
  void stopping();

  StatusSnapshot snapshot() const;

 private:
  // Writes the snapshot and tells the manager a status line that changed.
  void _publish(std::unique_lock<std::mutex>& lock);
  std::string _status_line() const;

  std::filesystem::path _file;
  std::shared_ptr<Clock> _clock;
  ManagerNotices _notices;
  mutable std::mutex _mutex;
  StatusSnapshot _snapshot;
  std::shared_ptr<discovery::PrinterDiscovery> _discovery;
  std::shared_ptr<journal::JobJournal> _journal;
  bool _ready = false;
  std::string _last_line;
  bool _write_failing = false;
};

}  // namespace marrowfen::service
