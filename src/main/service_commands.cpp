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
#include "platform/service_manager/service_manager.h"
#include "platform/sync/clock.h"
#include "platform/sysinfo/executable_path.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/text/display.h"
#include "platform/vault/vault.h"
#include "service/service_run.h"
#include "service/service_view.h"
#include "service/status_snapshot.h"

namespace marrowfen::cli {

namespace {

std::string shown(const std::string& text) { return text::escape_control_characters(text); }

// Refuses a setting that is not an administrator's; chooses the service's store.
void take_service_store(const ServiceSetting& setting) {
  if (!setting.administrator) throw std::runtime_error(not_administrator_message(setting.advice));
  config::use_service_store(config::administrator_store(setting.places, setting.service));
}

// The service's folders, made with the access it needs before anything is
// written there.
void prepare(const ServiceSetting& setting) {
  if (!setting.prepare) return;
  try {
    setting.prepare(setting.places);
  } catch (const system_service::ServiceError& failure) {
    throw std::runtime_error(std::string("The system service's folder cannot be prepared: ") + failure.what());
  }
}

void warn(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "marrowfen-connect: warning: %s\n", shown(text::redact_urls(text)).c_str());
}

StatusCheck make_check(std::string name, Verdict verdict, std::string summary, Json facts = Json::object()) {
  return StatusCheck{std::move(name), verdict, std::move(summary), std::move(facts)};
}

StatusCheck check_service_enrolment(std::optional<config::AgentConfig>& loaded, const system_service::Advice& advice) {
  const std::string enrol_it = "enrol it with " + advice.enrol;
  try {
    loaded = config::AgentConfig::load();
  } catch (const config::ConfigError&) {
    return make_check("enrolment", Verdict::failed, "the system service is not enrolled; " + enrol_it);
  } catch (const std::exception& failure) {
    return make_check("enrolment", Verdict::failed,
                      "the system service's config.json cannot be used (" + text::redact_urls(failure.what()) +
                          "); " + enrol_it);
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
      return make_check("credential", Verdict::failed,
                        "there is no credential in " + file + "; enrol the system service again with " +
                            setting.advice.enrol);
  } catch (const vault::VaultError& failure) {
    return make_check("credential", Verdict::failed,
                      "this machine does not open the credential in " + file + " (" + failure.what() +
                          "); enrol the system service again");
  } catch (const std::exception& failure) {
    return make_check("credential", Verdict::failed, "the credential cannot be checked: " + std::string(failure.what()));
  }
  return make_check("credential", Verdict::ok, "the credential in " + file + " opens on this machine");
}

StatusCheck check_unit(const service::ServiceObservation& seen, const system_service::Advice& advice) {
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
    return make_check("unit", Verdict::failed, advice.unit + " is not installed (" + advice.installed_by + ")", facts);
  const std::string words = std::string(unit.enabled ? "enabled" : "not enabled") + ", " + unit.description;
  if (unit.enabled && unit.active) return make_check("unit", Verdict::ok, advice.unit + " is " + words, facts);
  return make_check("unit", Verdict::failed, advice.unit + " is " + words + "; start it with " + advice.enable, facts);
}

StatusCheck check_agent(const service::ServiceObservation& seen) {
  const service::ServiceView view = service::view_service(seen);
  return make_check("agent", view.healthy() ? Verdict::ok : Verdict::failed, view.summary, view.facts);
}

}  // namespace

std::string not_administrator_message(const system_service::Advice& advice) {
  return "The system service is managed by an administrator: " + advice.as_administrator + ".";
}

ServiceSetting system_service_setting() {
  ServiceSetting setting;
  setting.service = system_service::make_system_service(config::SYSTEM_SERVICE_NAME);
  setting.places = config::system_service_locations();
  setting.administrator = system_service::is_administrator();
  return setting;
}

system_service::Registration service_registration() {
  system_service::Registration registration;
  registration.display_name = config::SYSTEM_SERVICE_DISPLAY_NAME;
  registration.description = config::SYSTEM_SERVICE_DESCRIPTION;
  registration.event_source = config::SYSTEM_SERVICE_EVENT_SOURCE;
  registration.arguments = {"service", "run"};
  const std::optional<std::filesystem::path> self = sysinfo::executable_path();
  if (self) {
    registration.program = *self;
    // The same commands without the desktop, where they are installed beside this one.
    const std::filesystem::path headless =
        self->parent_path() / (std::string(HEADLESS_PROGRAM) + self->extension().string());
    std::error_code ignored;
    if (std::filesystem::is_regular_file(headless, ignored)) registration.program = headless;
  }
  return registration;
}

void install_service(const ServiceSetting& setting, const system_service::Registration& registration) {
  take_service_store(setting);
  if (registration.program.empty()) throw std::runtime_error("This program cannot find its own file to register.");
  prepare(setting);
  std::error_code ignored;
  const bool enrolled = std::filesystem::exists(setting.places.config_dir / "config.json", ignored);
  system_service::InstallReport report;
  try {
    report = setting.service->install(registration, enrolled);
  } catch (const system_service::ServiceError& failure) {
    throw std::runtime_error(std::string("The system service cannot be registered: ") + failure.what());
  }
  for (const auto& line : report.not_kept) warn("the service manager did not keep " + line);
  std::cout << "Registered the system service (" << shown(setting.advice.unit) << ") to start with the computer";
  if (enrolled) std::cout << "; it runs now." << std::endl;
  else std::cout << "; it starts once it is enrolled: " << shown(setting.advice.enrol) << "." << std::endl;
}

void uninstall_service(const ServiceSetting& setting, const system_service::Registration& registration) {
  take_service_store(setting);
  try {
    setting.service->uninstall(registration);
  } catch (const system_service::ServiceError& failure) {
    throw std::runtime_error(std::string("The system service cannot be taken off the service manager: ") +
                             failure.what());
  }
  std::cout << "Took the system service off the service manager; its enrolment is kept (service remove deletes it)."
            << std::endl;
}

void enrol_service(const Options& options, const ServiceSetting& setting, void (*enrol)(const Options&)) {
  take_service_store(setting);
  prepare(setting);
  enrol(options);
  system_service::UnitState unit;
  try {
    unit = setting.service->state();
  } catch (const system_service::ServiceError& failure) {
    std::cout << "The service manager cannot be asked (" << shown(failure.what())
              << "); once it can, start the system service with " << setting.advice.enable << "." << std::endl;
    return;
  }
  if (!unit.known) {
    std::cout << "The system service is enrolled, but its unit is not installed here (" << setting.advice.installs_unit
              << ")." << std::endl;
  } else if (unit.active) {
    try {
      setting.service->restart_if_running();
    } catch (const system_service::ServiceError& failure) {
      throw std::runtime_error(std::string("The enrolment is stored, but ") + failure.what());
    }
    std::cout << "Restarted the system service with the new enrolment." << std::endl;
  } else if (!unit.enabled) {
    std::cout << "Start the system service, now and whenever the computer starts, with " << setting.advice.enable << "."
              << std::endl;
  } else {
    std::cout << "The system service starts with the computer; start it now with " << setting.advice.start << "."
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
  report.checks.push_back(check_service_enrolment(config, setting.advice));
  report.checks.push_back(check_service_credential(config, setting));
  const service::ServiceObservation seen = service::observe_service(
      setting.places.runtime_dir / service::SNAPSHOT_FILE, setting.service.get(), now);
  report.checks.push_back(check_unit(seen, setting.advice));
  report.checks.push_back(check_agent(seen));
  return report;
}

void service_install(const Options&) { install_service(system_service_setting(), service_registration()); }

void service_uninstall(const Options&) { uninstall_service(system_service_setting(), service_registration()); }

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
  const system_service::Advice advice = config::system_service_advice();
  service_manager::serve({config::SYSTEM_SERVICE_NAME, config::SYSTEM_SERVICE_EVENT_SOURCE, advice.only_by_manager},
                         options.stop,
                         [](const StopToken& stop) { service::run_service(service::handed_over_places(), stop); });
}

}  // namespace marrowfen::cli
