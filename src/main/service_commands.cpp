#include "main/service_commands.h"

#include <cstdio>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "client/marrowfen_client.h"
#include "client/owed_outcomes.h"
#include "config/config_store.h"
#include "config/service_store.h"
#include "journal/job_journal.h"
#include "journal/journal_medium.h"
#include "main/commands.h"
#include "marrowfen/version.h"
#include "platform/json/json.h"
#include "platform/sync/clock.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/text/display.h"
#include "platform/vault/vault.h"
#include "service/service_run.h"
#include "service/service_view.h"
#include "service/status_snapshot.h"

namespace marrowfen::cli {

namespace {

constexpr const char* ENROL_SERVICE = "enrol it with sudo marrowfen-connect service pair or service login";
constexpr const char* ENABLE_HINT = "systemctl enable --now marrowfen-connect";

std::string shown(const std::string& text) { return text::escape_control_characters(text); }

// Refuses a setting that is not an administrator's; chooses the service's store.
void take_service_store(const ServiceSetting& setting) {
  if (!setting.administrator) throw std::runtime_error(NOT_ADMINISTRATOR);
  config::use_service_store(config::administrator_store(setting.places, setting.service));
}

void warn(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "marrowfen-connect: warning: %s\n", shown(text::redact_urls(text)).c_str());
}

StatusCheck make_check(std::string name, Verdict verdict, std::string summary, Json facts = Json::object()) {
  return StatusCheck{std::move(name), verdict, std::move(summary), std::move(facts)};
}

StatusCheck check_service_enrolment(std::optional<config::AgentConfig>& loaded) {
  try {
    loaded = config::AgentConfig::load();
  } catch (const config::ConfigError&) {
    return make_check("enrolment", Verdict::failed, std::string("the system service is not enrolled; ") + ENROL_SERVICE);
  } catch (const std::exception& failure) {
    return make_check("enrolment", Verdict::failed,
                      "the system service's config.json cannot be used (" + text::redact_urls(failure.what()) +
                          "); " + ENROL_SERVICE);
  }
  const config::AgentConfig& config = *loaded;
  Json facts = Json::object();
  facts["server_url"] = text::redact_url(config.server_url);
  facts["warehouse"] = config.warehouse;
  facts["warehouse_id"] = config.warehouse_id;
  facts["agent_id"] = config.agent_id;
  facts["account_email"] = config.account_email;
  std::string summary = "agent " + config.agent_id + " of " + config.warehouse;
  if (!config.warehouse_id.empty()) summary += " (warehouse " + config.warehouse_id + ")";
  summary += " at " + text::redact_url(config.server_url);
  summary += config.account_email.empty() ? ", paired with a code" : ", e-mail " + config.account_email;
  return make_check("enrolment", Verdict::ok, std::move(summary), std::move(facts));
}

StatusCheck check_service_credential(const std::optional<config::AgentConfig>& config,
                                     const ServiceSetting& setting) {
  if (!config) return make_check("credential", Verdict::skipped, "not checked: the system service is not enrolled");
  const std::string file = sysinfo::path_to_utf8(setting.places.credential_file);
  try {
    // The service's credential itself, so that a failure to open it is told in its own words.
    const auto token = vault::default_vault()->fetch(config::SERVICE_NAME, config->credential_key());
    if (!token || token->empty())
      return make_check("credential", Verdict::failed, "there is no credential in " + file + "; enrol the system "
                                                       "service again with sudo marrowfen-connect service pair or "
                                                       "service login");
  } catch (const vault::VaultError& failure) {
    return make_check("credential", Verdict::failed,
                      "this machine does not open the credential in " + file + " (" + failure.what() +
                          "); enrol the system service again");
  } catch (const std::exception& failure) {
    return make_check("credential", Verdict::failed, "the credential cannot be checked: " + std::string(failure.what()));
  }
  return make_check("credential", Verdict::ok, "the credential in " + file + " opens on this machine");
}

StatusCheck check_unit(const service::ServiceObservation& seen) {
  Json facts = Json::object();
  if (!seen.unit) {
    facts["known"] = nullptr;
    return make_check("unit", Verdict::failed,
                      "the service manager cannot be asked: " + seen.unit_error.value_or("unknown failure"), facts);
  }
  const system_service::UnitState& unit = *seen.unit;
  facts["known"] = unit.known;
  facts["enabled"] = unit.enabled;
  facts["active"] = unit.active;
  facts["state"] = unit.description;
  if (!unit.known)
    return make_check("unit", Verdict::failed,
                      "marrowfen-connect.service is not installed (the Debian package installs it)", facts);
  const std::string words = std::string(unit.enabled ? "enabled" : "not enabled") + ", " + unit.description;
  if (unit.enabled && unit.active) return make_check("unit", Verdict::ok, "marrowfen-connect.service is " + words, facts);
  return make_check("unit", Verdict::failed,
                    "marrowfen-connect.service is " + words + "; start it with " + ENABLE_HINT, facts);
}

StatusCheck check_agent(const service::ServiceObservation& seen) {
  const service::ServiceView view = service::view_service(seen);
  return make_check("agent", view.healthy() ? Verdict::ok : Verdict::failed, view.summary, view.facts);
}

}  // namespace

ServiceSetting system_service_setting() {
  ServiceSetting setting;
  setting.service = system_service::make_system_service(config::SYSTEM_SERVICE_NAME);
  setting.places = system_service::locations(config::SYSTEM_SERVICE_NAME);
  setting.administrator = system_service::is_administrator();
  return setting;
}

void enrol_service(const Options& options, const ServiceSetting& setting, void (*enrol)(const Options&)) {
  take_service_store(setting);
  enrol(options);
  system_service::UnitState unit;
  try {
    unit = setting.service->state();
  } catch (const system_service::ServiceError& failure) {
    std::cout << "The service manager cannot be asked (" << shown(failure.what())
              << "); once it can, start the system service with " << ENABLE_HINT << "." << std::endl;
    return;
  }
  if (!unit.known) {
    std::cout << "The system service is enrolled, but its unit is not installed here (the Debian package installs "
                 "marrowfen-connect.service)."
              << std::endl;
  } else if (unit.active) {
    try {
      setting.service->restart_if_running();
    } catch (const system_service::ServiceError& failure) {
      throw std::runtime_error(std::string("The enrolment is stored, but ") + failure.what());
    }
    std::cout << "Restarted the system service with the new enrolment." << std::endl;
  } else if (!unit.enabled) {
    std::cout << "Start the system service, now and whenever the computer starts, with " << ENABLE_HINT << "."
              << std::endl;
  } else {
    std::cout << "The system service starts with the computer; start it now with systemctl start "
                 "marrowfen-connect."
              << std::endl;
  }
}

void remove_service(const ServiceSetting& setting) {
  take_service_store(setting);
  std::optional<config::AgentConfig> config;
  bool unreadable = false;
  try {
    config = config::AgentConfig::load();
  } catch (const config::ConfigError&) {
  } catch (const std::exception& failure) {
    warn(std::string("the system service's config.json cannot be read (") + failure.what() + "); it is removed");
    unreadable = true;
  }

  try {
    setting.service->stop_and_disable();
  } catch (const system_service::ServiceError& failure) {
    warn(std::string("the service manager cannot stop the system service (") + failure.what() +
         "); stop it yourself if it runs");
  }

  std::error_code error;
  const bool credential_present = std::filesystem::exists(setting.places.credential_file, error);
  if (!config && !unreadable && !credential_present) {
    std::cout << "The system service is not enrolled: there is nothing to remove." << std::endl;
    return;
  }

  bool logged_out = false;
  bool journal_removed = false;
  if (config) {
    // The service's job journal goes too, once what it still owes Marrowfen
    // had a last try while the token is good.
    const std::string key = config->credential_key();
    const std::filesystem::path journal_file = setting.places.state_dir / journal::journal_file_name(key);
    if (std::filesystem::exists(std::filesystem::symlink_status(journal_file, error))) {
      const auto journal = journal::JobJournal::open(setting.places.state_dir, key);
      const journal::JournalHealth health = journal->health();
      if (health.on_disk) {
        client::report_owed_and_discard(*journal, *config);
        journal_removed = true;
      } else {
        warn("the system service's job journal " + health.path + " is left in place (" + health.problem + ")");
      }
    }
    try {
      client::MarrowfenClient(*config).revoke();
      logged_out = true;
    } catch (const std::exception& failure) {
      warn(std::string("Marrowfen could not be told that agent ") + config->agent_id + " is gone (" +
           failure.what() + "); it stays listed there until it is removed in Marrowfen");
    }
    config->clear();
  } else {
    try {
      vault::default_vault()->remove(config::SERVICE_NAME, "");
    } catch (const vault::EntryNotFound&) {
    }
    std::filesystem::remove(setting.places.config_dir / "config.json");
  }
  std::cout << "Removed the system service's enrolment";
  if (config) std::cout << " (agent " << shown(config->agent_id) << " of " << shown(config->warehouse) << ")";
  std::cout << ": " << (logged_out ? "logged out at Marrowfen, " : "")
            << (journal_removed ? "its configuration, credential and job journal deleted"
                                : "its configuration and credential deleted")
            << ", the service stopped and disabled." << std::endl;
}

StatusReport collect_service_status(const ServiceSetting& setting, double now) {
  take_service_store(setting);
  StatusReport report;
  report.version = VERSION;
  report.system = sysinfo::os_description();
  report.config_dir = setting.places.config_dir;
  std::error_code ignored;
  report.config_dir_exists = std::filesystem::is_directory(report.config_dir, ignored);

  std::optional<config::AgentConfig> config;
  report.checks.push_back(check_service_enrolment(config));
  report.checks.push_back(check_service_credential(config, setting));
  const service::ServiceObservation seen = service::observe_service(
      setting.places.runtime_dir / service::SNAPSHOT_FILE, setting.service.get(), now);
  report.checks.push_back(check_unit(seen));
  report.checks.push_back(check_agent(seen));
  return report;
}

void service_pair(const Options& options) { enrol_service(options, system_service_setting(), &pair); }

void service_login(const Options& options) { enrol_service(options, system_service_setting(), &account_login); }

int service_status(const Options& options) {
  const StatusReport report = collect_service_status(system_service_setting(), wall_time());
  if (options.json) std::cout << json::dumps_indented(status_json(report)) << "\n";
  else std::cout << status_text(report);
  std::cout.flush();
  return report.passed() ? 0 : EXIT_FAILURE_STATUS;
}

void service_remove(const Options&) { remove_service(system_service_setting()); }

void service_run(const Options& options) {
  // A system that has no system service says so first.
  (void)system_service::make_system_service(config::SYSTEM_SERVICE_NAME);
  service::run_service(service::handed_over_places(), options.stop);
}

}  // namespace marrowfen::cli
