#include "service/service_run.h"

#include <chrono>
#include <utility>

#include "client/agent_runner.h"
#include "config/service_store.h"
#include "marrowfen/loggers.h"
#include "platform/log/logging.h"
#include "platform/logfile/rotating_log.h"
#include "platform/service_manager/service_manager.h"
#include "platform/service_manager/system_service.h"
#include "platform/sync/clock.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/text/display.h"
#include "service/progress_watchdog.h"

namespace marrowfen::service {

namespace {

using service_manager::EventType;

// Runs one step of the start-up. A stop during it is honoured as soon as it
// ends, before anything starts: no discovery, no request. A failure of the
// step once the stop has come counts as the stop.
template <typename Step>
auto before_start(const StopToken& stop, Step step) {
  try {
    auto result = step();
    stop.throw_if_stopped();
    return result;
  } catch (const Stopped&) {
    throw;
  } catch (...) {
    stop.throw_if_stopped();
    throw;
  }
}

// Every record the command line writes to standard error, in the same form,
// also in the service's own log file, for a system that keeps no log of a
// service's standard error.
class LogFileHandler : public log::Handler {
 public:
  explicit LogFileHandler(const std::filesystem::path& directory) : _file(directory, LOG_FILE_NAME) {
    set_formatter(std::make_shared<log::Formatter>("%(asctime)s %(levelname)s %(name)s: %(message)s"));
  }

 protected:
  void emit(const log::LogRecord& record) override {
    std::string text = format(record);
    std::string lines;
    // One record may carry a failure's description on further lines.
    for (char c : text) {
      if (c == '\n') lines += sysinfo::line_end();
      else lines += c;
    }
    lines += sysinfo::line_end();
    std::lock_guard lock(_mutex);
    _file.append(lines);
  }

 private:
  std::mutex _mutex;
  logfile::RotatingLog _file;
};

// The log file's handler on the root logger for the whole run.
class LogFileAttached {
 public:
  explicit LogFileAttached(const std::optional<std::filesystem::path>& directory) {
    if (!directory) return;
    _handler = std::make_shared<LogFileHandler>(*directory);
    log::root_logger().add_handler(_handler);
  }
  ~LogFileAttached() {
    if (_handler) log::root_logger().remove_handler(_handler);
  }
  LogFileAttached(const LogFileAttached&) = delete;
  LogFileAttached& operator=(const LogFileAttached&) = delete;

 private:
  std::shared_ptr<log::Handler> _handler;
};

// A failure's text as the log of events shows it: one paragraph, no URL secret.
std::string event_text(const std::string& text) { return text::redact_urls(text); }

}  // namespace

ServicePlaces handed_over_places() {
  const system_service::Locations fixed = config::system_service_locations();
  if (!fixed.credential_handed_over) {
    // The service opens its sealed token itself, in its configuration folder.
    return ServicePlaces{fixed.config_dir,         fixed.credential_name, fixed.state_dir, fixed.runtime_dir,
                         fixed.log_dir,            system_service::make_system_service(config::SYSTEM_SERVICE_NAME)};
  }
  const service_manager::HandedOver handed = service_manager::handed_over();
  if (!handed.credentials) throw std::runtime_error(config::system_service_advice().only_by_manager);
  return ServicePlaces{*handed.credentials, fixed.credential_name, handed.state.value_or(fixed.state_dir),
                       handed.runtime.value_or(fixed.runtime_dir), fixed.log_dir, nullptr};
}

void run_service(const ServicePlaces& places, const StopToken& stop, ServiceRunOptions options) {
  const LogFileAttached log_file(places.log_dir);
  auto record = options.record_event;
  if (!record) {
    record = [](EventType type, unsigned id, const std::string& text) {
      service_manager::record_event(config::SYSTEM_SERVICE_EVENT_SOURCE, type, id, text);
    };
  }

  if (places.unsealer) {
    system_service::Locations sealed;
    sealed.config_dir = places.credentials_dir;
    sealed.credential_name = places.credential_name;
    sealed.credential_file = places.credentials_dir / sysinfo::path_from_utf8(places.credential_name);
    sealed.state_dir = places.state_dir;
    sealed.runtime_dir = places.runtime_dir;
    config::use_service_store(config::running_sealed_store(sealed, places.unsealer));
  } else {
    config::use_service_store(
        config::running_service_store(places.credentials_dir, places.credential_name, places.state_dir));
  }
  const std::filesystem::path snapshot_file = places.runtime_dir / SNAPSHOT_FILE;
  config::AgentConfig config;
  try {
    config = before_start(stop, [] { return config::AgentConfig::load(); });
  } catch (const config::ConfigError& failure) {
    if (failure.kind() != config::ConfigError::Kind::not_signed_in) throw;
    // Installed, never enrolled: a reader of the snapshot and the log of
    // events learn why nothing prints.
    const std::string why = std::string("the system service is not enrolled, so it prints nothing; an administrator "
                                        "enrols it with ") +
                            config::system_service_advice().enrol;
    log::program_logger().error("Marrowfen Connect cannot start: %s", why);
    StatusSnapshot snapshot;
    snapshot.version = VERSION;
    snapshot.state = ServiceState::failed;
    snapshot.failure = why;
    snapshot.started_at = snapshot.updated_at = wall_time();
    try {
      write_snapshot(snapshot_file, snapshot);
    } catch (const std::exception& unwritten) {
      log::program_logger().warning("Cannot write the status snapshot: %s", unwritten);
    }
    record(EventType::error, EVENT_NOT_ENROLLED, "Marrowfen Connect cannot start: " + why + ".");
    throw;
  } catch (const Stopped&) {
    throw;
  } catch (const std::exception& failure) {
    record(EventType::error, EVENT_FAILED, "Marrowfen Connect cannot start: " + event_text(failure.what()));
    throw;
  }
  log::program_logger().info("Starting Marrowfen Connect %s for %s (agent %s) at %s", VERSION, config.warehouse,
                             config.agent_id, config.server_url);

  auto keeper = std::make_shared<StatusKeeper>(snapshot_file, config, system_clock(), std::move(options.notices));
  keeper->starting();

  std::function<void()> ping = options.watchdog_ping;
  double period = options.watchdog_period;
  if (!ping) {
    ping = service_manager::notify_watchdog;
    if (const auto interval = service_manager::watchdog_interval())
      period = std::chrono::duration<double>(*interval).count() / 3;
  }
  std::shared_ptr<ProgressWatchdog> watchdog;
  if (period > 0) watchdog = std::make_shared<ProgressWatchdog>(ping, period, client::steady_system_clock());

  client::AgentOptions agent_options = std::move(options.agent);
  agent_options.make_discovery = [keeper, make = std::move(agent_options.make_discovery)] {
    auto discovery = make ? make() : std::make_shared<discovery::PrinterDiscovery>();
    keeper->watch(discovery);
    return discovery;
  };
  agent_options.on_change = [keeper](const client::AgentStatus& status) { keeper->changed(status); };
  agent_options.on_job_finished = [keeper](client::JobStatus status, const std::string& detail) {
    keeper->job_finished(status, detail);
  };
  agent_options.on_progress = [keeper, watchdog](double seconds) {
    if (watchdog) watchdog->progress(seconds);
    keeper->progress(seconds);
  };
  // Building the agent reads the token.
  std::shared_ptr<client::AgentControl> agent;
  try {
    agent = before_start(stop, [&] { return std::make_shared<client::AgentControl>(config, agent_options); });
  } catch (const Stopped&) {
    throw;
  } catch (const std::exception& failure) {
    record(EventType::error, EVENT_FAILED, "Marrowfen Connect cannot start: " + event_text(failure.what()));
    throw;
  }
  keeper->watch_journal(agent->journal());
  record(EventType::information, EVENT_STARTED,
         std::string("Marrowfen Connect ") + VERSION + " started for " + config.warehouse + " (agent " +
             config.agent_id + ") at " + text::redact_url(config.server_url) + ".");

  // The pinging ends with the run, whichever way it ends.
  struct WatchdogRun {
    std::shared_ptr<ProgressWatchdog> watchdog;
    explicit WatchdogRun(std::shared_ptr<ProgressWatchdog> dog) : watchdog(std::move(dog)) {
      if (watchdog) watchdog->start();
    }
    ~WatchdogRun() {
      if (watchdog) watchdog->stop();
    }
  } watchdog_run(watchdog);
  // The stop (the service manager's) is the agent's: the snapshot and the
  // manager are told that it is stopping, its waits end, its requests are cut
  // short, and the run returns after its final steps.
  const StopCallback stop_agent(stop, [agent, keeper] {
    keeper->stopping();
    agent->stop();
  });
  try {
    agent->run();
  } catch (const Stopped&) {
    record(EventType::information, EVENT_STOPPED, "Marrowfen Connect stopped.");
    throw;
  } catch (const std::exception& failure) {
    record(EventType::error, EVENT_FAILED, "Marrowfen Connect stopped on a failure: " + event_text(failure.what()));
    throw;
  }
  record(EventType::information, EVENT_STOPPED, "Marrowfen Connect stopped.");
}

}  // namespace marrowfen::service
