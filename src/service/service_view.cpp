/*
 * Turns a status snapshot and a service manager's unit state into one health verdict, a line of
 * text and JSON facts. observe_service() does the reading and keeps failures as texts, so
 * view_service() judges plain values, the time among them, and reads nothing itself. The verdict
 * is settled in order: an unreadable snapshot first, then a missing one or an inactive unit, then
 * the state the snapshot reports. The journal and overdue checks come last and may replace that
 * verdict.
 */
#include "service/service_view.h"

#include <cmath>
#include <memory>

#include "config/service_store.h"
#include "platform/service_manager/service_hints.h"
#include "platform/sync/clock.h"

namespace marrowfen::service {

namespace {

// Where its log is read on this system ("see journalctl -u marrowfen-connect").
const std::string JOURNAL_HINT = "see " + system_service::log_hint(config::SYSTEM_SERVICE_NAME);

std::string printers_text(const StatusSnapshot& snapshot) {
  if (snapshot.printer_count == 0) return "no printer heard";
  std::string text = std::to_string(snapshot.printer_count) + (snapshot.printer_count == 1 ? " printer" : " printers");
  for (std::size_t i = 0; i < snapshot.printers.size(); ++i)
    text += (i == 0 ? " (" : ", ") + snapshot.printers[i].name + " at " + snapshot.printers[i].endpoint;
  // The snapshot may name fewer printers than it counts: a count of 5 with two names gives "5
  // printers (A at x, B at y, …)". With no names at all, no bracket was opened, so none is closed.
  if (!snapshot.printers.empty()) text += snapshot.printers.size() < snapshot.printer_count ? ", …)" : ")";
  return text;
}

std::string last_job_text(const StatusSnapshot& snapshot, double now) {
  if (snapshot.recent_outcomes.empty()) return "no job yet";
  // The last entry of the list is taken as the latest job.
  const JobOutcome& last = snapshot.recent_outcomes.back();
  return "last job " + last.status + " " + elapsed_text(now - last.at) + " ago";
}

std::string waiting_text(const StatusSnapshot& snapshot) {
  if (snapshot.outcomes_waiting == 0) return "";
  return ", " + std::to_string(snapshot.outcomes_waiting) + " outcome(s) waiting for Marrowfen";
}

Json unit_json(const ServiceObservation& seen) {
  // Null covers both no manager to ask and a manager that failed to answer.
  if (!seen.unit) return nullptr;
  Json unit = Json::object();
  unit["known"] = seen.unit->known;
  unit["enabled"] = seen.unit->enabled;
  unit["active"] = seen.unit->active;
  unit["state"] = seen.unit->description;
  return unit;
}

Json snapshot_facts(const StatusSnapshot& snapshot, double now) {
  Json facts = snapshot_json(snapshot);
  // The plain difference, not held at zero as elapsed_text() does, so a wall clock set back can
  // make it negative. Null stands for no pass yet.
  facts["last_pass_seconds_ago"] = snapshot.last_pass_at ? Json(now - *snapshot.last_pass_at) : Json(nullptr);
  return facts;
}

}  // namespace

std::string elapsed_text(double seconds) {
  // Written as a negation so that NaN also becomes 0, as a negative time does; converting NaN to
  // an integer would be undefined.
  if (!(seconds > 0)) seconds = 0;
  const auto whole = static_cast<long long>(std::floor(seconds));
  // Each unit is kept until two of the next are full, and the rest is cut off: 119 gives "119 s",
  // 120 "2 min", 7199 "119 min", 7200 "2 h" and 172800 "2 days". So "1 days" cannot appear.
  if (whole < 120) return std::to_string(whole) + " s";
  if (whole < 2 * 3600) return std::to_string(whole / 60) + " min";
  if (whole < 2 * 86400) return std::to_string(whole / 3600) + " h";
  return std::to_string(whole / 86400) + " days";
}

ServiceObservation observe_service(const std::filesystem::path& snapshot_file, system_service::SystemService* service,
                                   double now) {
  ServiceObservation seen;
  seen.now = now;
  try {
    seen.snapshot = read_snapshot(snapshot_file);
  } catch (const std::exception& failure) {
    // Kept apart from an absent snapshot: view_service() reports this as unreadable, but an absent
    // one as stopped or starting.
    seen.snapshot_error = failure.what();
  }
  if (service) {
    try {
      seen.unit = service->state();
    } catch (const std::exception& failure) {
      seen.unit_error = failure.what();
    }
  }
  return seen;
}

ServiceObservation observe_system_service() {
  std::shared_ptr<system_service::SystemService> manager;
  try {
    manager = system_service::make_system_service(config::SYSTEM_SERVICE_NAME);
  } catch (const system_service::ServiceError&) {
    // No system service on this system: only a snapshot could tell of one.
  }
  // Where the service keeps its snapshot on this system (Windows: its own
  // folder under %ProgramData%).
  const system_service::Locations places = config::system_service_locations();
  // The pointer is null when no manager could be made, which leaves both unit and unit_error
  // empty. The shared pointer here keeps the manager alive during the call.
  return observe_service(places.runtime_dir / SNAPSHOT_FILE, manager.get(), wall_time());
}

bool service_present(const ServiceObservation& seen) {
  // A snapshot that cannot be read still shows that a service was set up.
  if (seen.snapshot || seen.snapshot_error) return true;
  return seen.unit && seen.unit->known && (seen.unit->enabled || seen.unit->active);
}

ServiceView view_service(const ServiceObservation& seen) {
  ServiceView view;
  view.facts["unit"] = unit_json(seen);
  view.facts["snapshot"] = nullptr;
  // Without a unit state the unit counts as active, so that the snapshot alone decides.
  const bool unit_active = !seen.unit || seen.unit->active;

  if (seen.snapshot_error) {
    view.health = Health::unreadable;
    view.summary = "the system service's status snapshot cannot be read: " + *seen.snapshot_error;
    return view;
  }
  // An inactive unit outweighs a snapshot still on disk, whatever state that reports; its facts
  // then stay null.
  if (!seen.snapshot || !unit_active) {
    view.health = Health::stopped;
    if (seen.unit && !seen.unit->known) {
      view.summary = "the system service is not installed here";
    } else if (seen.unit && seen.unit->active) {
      // The unit is active, so only a missing snapshot leads here: the service has not written one
      // yet.
      view.health = Health::starting;
      view.summary = "the system service is starting (" + seen.unit->description + ")";
    } else if (seen.unit) {
      view.summary = std::string("the system service does not run (") + seen.unit->description + ")" +
                     (seen.unit->enabled ? ", although it starts with the system; " : "; ") + JOURNAL_HINT;
    } else {
      view.summary = "the system service does not run";
      if (seen.unit_error) view.summary += " (its service manager cannot be asked: " + *seen.unit_error + ")";
    }
    return view;
  }

  const StatusSnapshot& snapshot = *seen.snapshot;
  view.facts["snapshot"] = snapshot_facts(snapshot, seen.now);
  const std::string who = "the system service prints for " + snapshot.warehouse + " as agent " + snapshot.agent_id +
                          " at " + snapshot.server_url;
  const std::string pass = snapshot.last_pass_at
                               ? "last pass " + elapsed_text(seen.now - *snapshot.last_pass_at) + " ago"
                               : std::string("no pass yet");
  switch (snapshot.state) {
    case ServiceState::starting:
      view.health = Health::starting;
      view.summary = "the system service is starting for " + snapshot.warehouse + " as agent " + snapshot.agent_id;
      break;
    case ServiceState::running:
      view.health = Health::healthy;
      view.summary = who + ": connected, " + pass + ", " + printers_text(snapshot) + ", " +
                     last_job_text(snapshot, seen.now) + waiting_text(snapshot);
      break;
    case ServiceState::reconnecting:
      view.health = Health::reconnecting;
      view.summary = who + ": Marrowfen cannot be reached, it keeps trying; " + pass + ", " + printers_text(snapshot) +
                     waiting_text(snapshot);
      break;
    case ServiceState::stopping:
    case ServiceState::stopped:
      view.health = Health::stopped;
      view.summary = "the system service is stopping or has stopped";
      // Returns before the checks below, so a service that has ended is not called overdue for its
      // silence.
      return view;
    case ServiceState::failed:
      view.health = Health::stopped;
      view.summary = "the system service stopped on a failure: " + snapshot.failure + "; " + JOURNAL_HINT;
      return view;
  }
  if (!snapshot.journal_on_disk) {
    view.health = Health::in_memory;
    // Added to the summary, so the connection and printers stay in the line; only the health is
    // replaced.
    view.summary += "; its job journal cannot be written (" + snapshot.journal_problem +
                    "): it keeps its jobs in memory only, and a job cut short by a crash may be printed twice";
  }
  // Checked last because it replaces both health and summary, including the journal's warning.
  if (snapshot.overdue(seen.now)) {
    view.health = Health::overdue;
    // Before the first pass the silence is counted from the start: started at 1000 and seen at
    // 1300, it reads "5 min".
    view.summary = "the system service's loop has shown no sign of life for " +
                   elapsed_text(seen.now - snapshot.last_pass_at.value_or(snapshot.started_at)) +
                   " (it was due within " + elapsed_text(snapshot.next_sign_within) +
                   "): it may hang, and its watchdog has it restarted; " + JOURNAL_HINT;
  }
  return view;
}

}  // namespace marrowfen::service
