#include "service/status_keeper.h"

#include <optional>

#include <exception>
#include <utility>

#include "marrowfen/loggers.h"
#include "platform/service_manager/service_manager.h"
#include "platform/text/display.h"

namespace marrowfen::service {

namespace {

log::Logger& logger() { return log::program_logger(); }

ServiceState state_of(client::AgentState state) {
  switch (state) {
    case client::AgentState::ready:
      return ServiceState::starting;
    case client::AgentState::running:
      return ServiceState::running;
    case client::AgentState::reconnecting:
      return ServiceState::reconnecting;
    case client::AgentState::stopped:
      return ServiceState::stopped;
    case client::AgentState::failed:
      return ServiceState::failed;
  }
  return ServiceState::failed;
}

}  // namespace

StatusKeeper::StatusKeeper(std::filesystem::path snapshot_file, const config::AgentConfig& config,
                           std::shared_ptr<Clock> clock, ManagerNotices notices)
    : _file(std::move(snapshot_file)), _clock(std::move(clock)), _notices(std::move(notices)) {
  if (!_notices.ready) _notices.ready = service_manager::notify_ready;
  if (!_notices.status) _notices.status = service_manager::notify_status;
  if (!_notices.stopping) _notices.stopping = service_manager::notify_stopping;
  _snapshot.version = VERSION;
  _snapshot.started_at = _clock->now();
  _snapshot.server_url = text::redact_url(config.server_url);
  _snapshot.agent_id = config.agent_id;
  _snapshot.warehouse = config.warehouse;
  _snapshot.warehouse_id = config.warehouse_id;
}

void StatusKeeper::watch(std::shared_ptr<discovery::PrinterDiscovery> discovery) {
  std::lock_guard lock(_mutex);
  _discovery = std::move(discovery);
}

void StatusKeeper::starting() {
  std::unique_lock lock(_mutex);
  _snapshot.state = ServiceState::starting;
  _publish(lock);
}

void StatusKeeper::changed(const client::AgentStatus& status) {
  std::unique_lock lock(_mutex);
  const ServiceState state = state_of(status.state);
  // A stop asked for stays "stopping" until the agent has ended.
  if (_snapshot.state == ServiceState::stopping &&
      (state == ServiceState::running || state == ServiceState::reconnecting))
    return;
  _snapshot.state = state;
  _snapshot.failure = text::redact_urls(status.failure);
  _publish(lock);
}

void StatusKeeper::job_finished(client::JobStatus status, const std::string& detail) {
  std::unique_lock lock(_mutex);
  auto& outcomes = _snapshot.recent_outcomes;
  outcomes.push_back({_clock->now(), client::job_status_text(status), text::redact_urls(detail)});
  if (outcomes.size() > SNAPSHOT_OUTCOMES) outcomes.erase(outcomes.begin());
  _publish(lock);
}

void StatusKeeper::watch_journal(std::shared_ptr<journal::JobJournal> journal) {
  std::lock_guard lock(_mutex);
  _journal = std::move(journal);
}

void StatusKeeper::progress(double seconds) {
  std::shared_ptr<discovery::PrinterDiscovery> discovery;
  std::shared_ptr<journal::JobJournal> journal;
  {
    std::lock_guard lock(_mutex);
    discovery = _discovery;
    journal = _journal;
  }
  // The table's and the journal's own locks are taken outside the keeper's.
  const std::vector<discovery::Printer> printers = discovery ? discovery->printers() : std::vector<discovery::Printer>{};
  std::optional<journal::JournalHealth> health;
  std::size_t waiting = 0;
  if (journal) {
    health = journal->health();
    waiting = journal->pending_outcomes().size();
  }
  std::unique_lock lock(_mutex);
  if (health) {
    _snapshot.journal_on_disk = health->on_disk;
    _snapshot.journal_problem = health->on_disk ? std::string() : health->problem;
    _snapshot.outcomes_waiting = waiting;
  }
  _snapshot.last_pass_at = _clock->now();
  _snapshot.next_sign_within = seconds;
  _snapshot.printer_count = printers.size();
  _snapshot.printers.clear();
  for (const auto& printer : printers) {
    if (_snapshot.printers.size() == SNAPSHOT_PRINTERS) break;
    _snapshot.printers.push_back({printer.name, printer.endpoint, printer.default_page_size, printer.host});
  }
  _publish(lock);
}

void StatusKeeper::stopping() {
  std::unique_lock lock(_mutex);
  if (_snapshot.state == ServiceState::stopped || _snapshot.state == ServiceState::failed) return;
  _snapshot.state = ServiceState::stopping;
  _publish(lock);
}

StatusSnapshot StatusKeeper::snapshot() const {
  std::lock_guard lock(_mutex);
  return _snapshot;
}

std::string StatusKeeper::_status_line() const {
  const std::string warehouse = text::escape_control_characters(_snapshot.warehouse);
  switch (_snapshot.state) {
    case ServiceState::starting:
      return "Starting";
    case ServiceState::running:
      return "Connected to " + warehouse + " as agent " + text::escape_control_characters(_snapshot.agent_id) +
             "; " + std::to_string(_snapshot.printer_count) + " local printer(s)";
    case ServiceState::reconnecting:
      return "Reconnecting to " + warehouse + ": Marrowfen cannot be reached";
    case ServiceState::stopping:
      return "Stopping";
    case ServiceState::stopped:
      return "Stopped";
    case ServiceState::failed:
      return "Stopped by a failure: " + text::escape_control_characters(text::redact_urls(_snapshot.failure));
  }
  return "";
}

void StatusKeeper::_publish(std::unique_lock<std::mutex>& lock) {
  _snapshot.updated_at = _clock->now();
  const StatusSnapshot snapshot = _snapshot;
  const std::string line = _status_line();
  const bool first_sign = !_ready && snapshot.last_pass_at.has_value();
  const bool stopping = snapshot.state == ServiceState::stopping && _last_line != line;
  const bool line_changed = line != _last_line;
  if (first_sign) _ready = true;
  _last_line = line;
  bool& write_failing = _write_failing;
  // Written under the lock, so the file never goes back to an older state.
  try {
    write_snapshot(_file, snapshot);
    write_failing = false;
  } catch (const std::exception& failure) {
    if (!write_failing) logger().warning("Cannot write the status snapshot: %s", failure);
    write_failing = true;
  }
  lock.unlock();
  if (first_sign) {
    _notices.ready(line);
  } else if (stopping) {
    _notices.stopping(line);
  } else if (line_changed) {
    _notices.status(line);
  }
}

}  // namespace marrowfen::service
