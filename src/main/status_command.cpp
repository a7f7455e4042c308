// The `status` command: one line per check with its verdict, or the same as one
// JSON object; status 0 when every check passed, 1 otherwise.

#include "main/status_command.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <system_error>

#include "client/marrowfen_client.h"
#include "config/config_store.h"
#include "journal/job_journal.h"
#include "journal/journal_medium.h"
#include "main/commands.h"
#include "marrowfen/version.h"
#include "platform/errors/errors.h"
#include "platform/fs/write_access.h"
#include "platform/http/http.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/text/display.h"

namespace marrowfen::cli {

namespace {

constexpr const char* ENROL_AGAIN = "enrol again with marrowfen-connect login or pair";

// A failure's description as this report shows it: URLs without their secrets.
std::string described(const std::exception& failure) { return text::redact_urls(failure.what()); }

// Seconds as a person writes them: "6", "0.25".
std::string seconds_text(double seconds) {
  char buffer[32];
  if (seconds == std::floor(seconds)) std::snprintf(buffer, sizeof buffer, "%.0f", seconds);
  else std::snprintf(buffer, sizeof buffer, "%g", seconds);
  return buffer;
}

StatusCheck check(std::string name, Verdict verdict, std::string summary) {
  return StatusCheck{std::move(name), verdict, std::move(summary), Json::object()};
}

StatusCheck check_enrolment(std::optional<config::AgentConfig>& loaded) {
  try {
    loaded = config::AgentConfig::load();
  } catch (const config::ConfigError& failure) {
    // The store's one failure of its own here: no config.json.
    if (failure.kind() == config::ConfigError::Kind::not_signed_in) {
      return check("enrolment", Verdict::failed,
                   "not enrolled: the configuration directory holds no config.json; enrol with marrowfen-connect "
                   "login or pair");
    }
    return check("enrolment", Verdict::failed,
                 "config.json cannot be used (" + described(failure) + "); " + ENROL_AGAIN);
  } catch (const std::exception& failure) {
    return check("enrolment", Verdict::failed,
                 "config.json cannot be used (" + described(failure) + "); " + ENROL_AGAIN);
  }
  const config::AgentConfig& config = *loaded;
  std::string summary = "agent " + config.agent_id + " of " + config.warehouse;
  if (!config.warehouse_id.empty()) summary += " (warehouse " + config.warehouse_id + ")";
  summary += " at " + text::redact_url(config.server_url) + ", ";
  summary += config.account_email.empty() ? "no account e-mail (paired with a code)"
                                          : "e-mail " + config.account_email;
  StatusCheck result = check("enrolment", Verdict::ok, std::move(summary));
  result.facts["server_url"] = text::redact_url(config.server_url);
  result.facts["warehouse"] = config.warehouse;
  result.facts["warehouse_id"] = config.warehouse_id;
  result.facts["agent_id"] = config.agent_id;
  result.facts["account_email"] = config.account_email;
  return result;
}

// Making the agent's client reads its token from the vault, as `run` does.
StatusCheck check_credential(const std::optional<config::AgentConfig>& config,
                             std::unique_ptr<client::MarrowfenClient>& client, const StopToken& stop) {
  if (!config) return check("credential", Verdict::skipped, "not checked: nothing is enrolled");
  try {
    client = std::make_unique<client::MarrowfenClient>(*config);
    client->session().set_stop(stop);
  } catch (const config::ConfigError& failure) {
    if (failure.kind() == config::ConfigError::Kind::credential_missing)
      return check("credential", Verdict::failed,
                   std::string("the credential vault holds no token for this agent; ") + ENROL_AGAIN);
    return check("credential", Verdict::failed,
                 "the operating-system credential vault is unavailable: is it running, and unlocked, in this "
                 "session?");
  } catch (const std::exception& failure) {
    return check("credential", Verdict::failed, "the token cannot be read: " + described(failure));
  }
  return check("credential", Verdict::ok, "the credential vault holds the agent's token");
}

// One heartbeat, as the agent sends it on every pass.
StatusCheck check_service(const std::optional<config::AgentConfig>& config, client::MarrowfenClient* client) {
  if (!config) return check("service", Verdict::skipped, "not checked: nothing is enrolled");
  if (!client) return check("service", Verdict::skipped, "not checked: there is no token to send");
  const std::string service = "the service at " + text::redact_url(client->base());
  StatusCheck result;
  try {
    client->heartbeat();
    result = check("service", Verdict::ok, service + " accepted a heartbeat with the agent's token");
    result.facts["http_status"] = nullptr;
  } catch (const http::RequestFailure& failure) {
    const std::optional<int> code =
        failure.kind() == http::FailureKind::StatusFailure ? failure.status_code() : std::nullopt;
    if (code == 401 || code == 403) {
      result = check("service", Verdict::failed,
                     service + " refused the agent's token (HTTP " + std::to_string(*code) + "); " + ENROL_AGAIN);
    } else if (code) {
      result = check("service", Verdict::failed, service + " answered the heartbeat with " + described(failure));
    } else if (failure.is_transport_failure() || failure.is_timeout()) {
      result = check("service", Verdict::failed, service + " cannot be reached: " + described(failure));
    } else {
      result = check("service", Verdict::failed, "the heartbeat failed: " + described(failure));
    }
    result.facts["http_status"] = code ? Json(*code) : Json(nullptr);
  } catch (const std::exception& failure) {
    result = check("service", Verdict::failed, "the heartbeat failed: " + described(failure));
    result.facts["http_status"] = nullptr;
  }
  return result;
}

StatusCheck check_printers(discovery::PrinterDiscovery& discovery, double seconds) {
  const std::vector<discovery::Printer> printers = discovery.printers();
  const std::string within = seconds_text(seconds) + " s";
  StatusCheck result;
  if (!printers.empty()) {
    std::string summary = std::to_string(printers.size()) + (printers.size() == 1 ? " printer" : " printers") +
                          " heard in " + within + ":";
    for (std::size_t i = 0; i < printers.size(); ++i)
      summary += (i == 0 ? " " : "; ") + printers[i].name + " at " + printers[i].endpoint;
    result = check("printers", Verdict::ok, std::move(summary));
  } else if (!discovery.first_request_sent()) {
    result = check("printers", Verdict::failed,
                   "printer discovery could not start: its UDP listener is unavailable");
  } else {
    result = check("printers", Verdict::failed,
                   "no printer answered within " + within + "; is a printer service running on this network?");
  }
  result.facts["round_seconds"] = seconds;
  result.facts["printers"] = Json::array();
  for (const auto& printer : printers) result.facts["printers"].push_back(printer.api_dict());
  return result;
}

// The outcomes a journal holds for the service, as a person reads them: the
// first few by job, then how many more.
std::string listed_jobs(const std::vector<std::string>& jobs) {
  constexpr std::size_t SHOWN = 5;
  std::string text;
  for (std::size_t i = 0; i < jobs.size() && i < SHOWN; ++i) text += (i == 0 ? "" : ", ") + jobs[i];
  if (jobs.size() > SHOWN) text += " and " + std::to_string(jobs.size() - SHOWN) + " more";
  return text;
}

// The agent's job journal: whether it can be kept on disk, and what it still
// owes the service.
StatusCheck check_journal(const std::optional<config::AgentConfig>& config) {
  if (!config) return check("journal", Verdict::skipped, "not checked: nothing is enrolled");
  const std::filesystem::path dir = config::state_dir();
  const std::string key = config->credential_key();
  const std::string name = journal::journal_file_name(key);
  const std::string shown = sysinfo::path_to_utf8(dir / name);
  const journal::JournalReport found = journal::read_job_journal(dir, key);
  const std::optional<std::string> blocked = files::write_access_problem(dir, name);

  std::vector<std::string> waiting;
  Json waiting_facts = Json::array();
  for (const journal::PendingOutcome& owed : found.pending) {
    waiting.push_back(owed.job_id + " (" + owed.status + ")");
    waiting_facts.push_back({{"job", owed.job_id}, {"status", owed.status}, {"detail", owed.detail},
                             {"time", owed.time}});
  }
  std::string owed = waiting.empty() ? "no outcome is waiting for Marrowfen"
                                     : std::to_string(waiting.size()) + " outcome(s) waiting for Marrowfen: " +
                                           listed_jobs(waiting);
  if (!found.at_printer.empty()) {
    owed += "; " + std::to_string(found.at_printer.size()) +
            " job(s) posted to a printer whose answer is not recorded: " + listed_jobs(found.at_printer);
  }

  StatusCheck result;
  if (blocked) {
    result = check("journal", Verdict::failed,
                   "the job journal cannot be kept on disk at " + shown + " (" + *blocked +
                       "): the agent keeps its jobs in memory only, and a job cut short by a crash may be printed "
                       "twice");
  } else if (!found.problem.empty()) {
    result = check("journal", Verdict::failed,
                   "the job journal " + shown + " cannot be read whole (" + found.problem +
                       "); the agent's next start moves it aside; " + owed);
  } else {
    result = check("journal", Verdict::ok,
                   (found.exists ? "the job journal " + shown + " is on disk; "
                                 : "the job journal " + shown + " is made at the agent's first start; ") +
                       owed);
  }
  result.facts["path"] = shown;
  result.facts["on_disk"] = !blocked;
  result.facts["exists"] = found.exists;
  result.facts["jobs"] = found.jobs;
  result.facts["waiting"] = std::move(waiting_facts);
  result.facts["at_printer"] = found.at_printer;
  result.facts["problem"] = blocked ? *blocked : found.problem;
  return result;
}

// The system service: running and within its bounds, as its snapshot says.
StatusCheck check_unattended(const service::ServiceObservation& seen) {
  const service::ServiceView view = service::view_service(seen);
  StatusCheck result = check("unattended", view.healthy() ? Verdict::ok : Verdict::failed, view.summary);
  result.facts = view.facts;
  return result;
}

// Waits until `end`, ending early with Stopped once the stop comes.
void wait_until(std::chrono::steady_clock::time_point end, const StopToken& stop) {
  const auto now = std::chrono::steady_clock::now();
  if (now < end && stop.wait(std::chrono::duration<double>(end - now).count())) throw Stopped{};
  stop.throw_if_stopped();
}

}  // namespace

std::string_view verdict_word(Verdict verdict) {
  switch (verdict) {
    case Verdict::ok:
      return "ok";
    case Verdict::failed:
      return "failed";
    case Verdict::skipped:
      return "skipped";
  }
  return "skipped";
}

bool StatusReport::passed() const {
  for (const auto& check : checks)
    if (check.verdict != Verdict::ok) return false;
  return !checks.empty();
}

StatusReport collect_status(const StatusSettings& settings, const StopToken& stop) {
  StatusReport report;
  report.version = VERSION;
  report.system = sysinfo::os_description();
  report.config_dir = config::config_dir();
  std::error_code ignored;
  report.config_dir_exists = std::filesystem::is_directory(report.config_dir, ignored);

  // Discovery listens while the other checks run; its stop() runs on every way out.
  discovery::PrinterDiscovery discovery(discovery::DEFAULT_STALE_SECONDS, settings.discovery_network);
  const auto round_end = std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(settings.discovery_seconds));
  discovery.start();
  struct StopDiscovery {
    discovery::PrinterDiscovery& discovery;
    ~StopDiscovery() { discovery.stop(); }
  } stop_discovery{discovery};

  const service::ServiceObservation seen =
      settings.observe_service ? settings.observe_service() : service::observe_system_service();
  const bool system_service_here = service::service_present(seen);
  // This computer prints through the system service: the user's own agent
  // is not missing.
  const bool user_enrolled = std::filesystem::exists(report.config_dir / "config.json", ignored);

  std::optional<config::AgentConfig> config;
  std::unique_ptr<client::MarrowfenClient> client;
  if (user_enrolled || !system_service_here) {
    report.checks.push_back(check_enrolment(config));
    stop.throw_if_stopped();
    report.checks.push_back(check_credential(config, client, stop));
    stop.throw_if_stopped();
    report.checks.push_back(check_service(config, client.get()));
  }
  if (system_service_here) report.checks.push_back(check_unattended(seen));
  wait_until(round_end, stop);
  report.checks.push_back(check_printers(discovery, settings.discovery_seconds));
  if (user_enrolled || !system_service_here) report.checks.push_back(check_journal(config));
  return report;
}

std::string status_text(const StatusReport& report) {
  const auto shown = [](const std::string& text) { return text::escape_control_characters(text); };
  std::string out = "Marrowfen Connect " + report.version + " on " + shown(report.system) + "\n";
  out += "Configuration directory: " + shown(sysinfo::path_to_utf8(report.config_dir));
  out += report.config_dir_exists ? "\n" : " (does not exist)\n";
  std::string failed, skipped;
  for (const auto& check : report.checks) {
    std::string verdict(verdict_word(check.verdict));
    if (check.verdict == Verdict::failed) verdict = "FAILED";
    verdict.resize(std::max<std::size_t>(verdict.size(), 8), ' ');
    std::string name = check.name;
    name.resize(std::max<std::size_t>(name.size(), 11), ' ');
    out += verdict + " " + name + " " + shown(check.summary) + "\n";
    std::string& list = check.verdict == Verdict::failed ? failed : skipped;
    if (check.verdict != Verdict::ok) list += (list.empty() ? "" : ", ") + check.name;
  }
  if (report.passed()) return out + "All checks passed.\n";
  out += "Failed: " + (failed.empty() ? std::string("none") : failed) + ".";
  if (!skipped.empty()) out += " Not checked: " + skipped + ".";
  return out + "\n";
}

Json status_json(const StatusReport& report) {
  Json out = Json::object();
  out["version"] = report.version;
  out["system"] = report.system;
  out["config_dir"] = sysinfo::path_to_utf8(report.config_dir);
  out["config_dir_exists"] = report.config_dir_exists;
  Json checks = Json::object();
  for (const auto& check : report.checks) {
    Json entry = Json::object();
    entry["verdict"] = std::string(verdict_word(check.verdict));
    entry["summary"] = check.summary;
    for (const auto& [key, value] : check.facts.items()) entry[key] = value;
    checks[check.name] = std::move(entry);
  }
  out["checks"] = std::move(checks);
  out["passed"] = report.passed();
  return out;
}

int status(const Options& options) {
  const StatusReport report = collect_status({}, options.stop);
  if (options.json) std::cout << json::dumps_indented(status_json(report)) << "\n";
  else std::cout << status_text(report);
  std::cout.flush();
  return report.passed() ? 0 : EXIT_FAILURE_STATUS;
}

}  // namespace marrowfen::cli
