#pragma once
// `status`: what a person asks when nothing prints, answered without reading
// code. The version and system, the configuration directory, and one check
// each for the enrolment, the token in the credential vault, the service's
// answer to a heartbeat sent with that token, the printers heard during one
// discovery round, and the agent's job journal (whether it can be kept on
// disk, and the outcomes it still owes the service).

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/printer_discovery.h"
#include "platform/json/json.h"
#include "platform/sync/stop.h"
#include "service/service_view.h"

namespace marrowfen::cli {

// How long `status` listens for printers: one broadcast at the start and one
// five seconds later, and a second for their answers.
inline constexpr double STATUS_DISCOVERY_SECONDS = 6.0;

enum class Verdict { ok, failed, skipped };
// "ok", "failed" or "skipped".
std::string_view verdict_word(Verdict verdict);

struct StatusCheck {
  std::string name;      // "enrolment", "credential", "service", "unattended", "printers" or "journal"
  Verdict verdict = Verdict::skipped;
  std::string summary;   // one line: what was found, and what to do when it failed
  Json facts = Json::object();  // the check's own members in the JSON form
};

struct StatusReport {
  std::string version;
  std::string system;
  std::filesystem::path config_dir;
  bool config_dir_exists = false;
  std::vector<StatusCheck> checks;

  // Every check passed.
  bool passed() const;
};

// Where the checks look; the defaults are the real ones.
struct StatusSettings {
  double discovery_seconds = STATUS_DISCOVERY_SECONDS;
  discovery::DiscoveryNetwork discovery_network = {};
  // What is seen of the system service; this computer's when empty.
  std::function<service::ServiceObservation()> observe_service;
};

// Runs every check. Where the system service is set up, the check
// `unattended` reports it; when the user has enrolled nothing of their own,
// it stands for the enrolment, credential and service checks, since this
// computer prints through the system service. The discovery round runs while
// the other checks do and ends `discovery_seconds` after it started (later if
// they took longer).
// Throws marrowfen::Stopped once `stop` comes (the heartbeat and the round are
// cut short, discovery is stopped); a failed check is a verdict, never an
// exception.
StatusReport collect_status(const StatusSettings& settings = {}, const StopToken& stop = {});

// The report as lines for a terminal (words from outside escaped), and as one
// JSON object.
std::string status_text(const StatusReport& report);
Json status_json(const StatusReport& report);

}  // namespace marrowfen::cli
