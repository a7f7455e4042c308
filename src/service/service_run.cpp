#include "service/service_run.h"

#include <chrono>
#include <utility>

#include "client/agent_runner.h"
#include "config/service_store.h"
#include "marrowfen/loggers.h"
#include "platform/service_manager/service_manager.h"
#include "platform/service_manager/system_service.h"
#include "service/progress_watchdog.h"

namespace marrowfen::service {

namespace {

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

}  // namespace

ServicePlaces handed_over_places() {
  const service_manager::HandedOver handed = service_manager::handed_over();
  if (!handed.credentials) throw std::runtime_error(NOT_HANDED_OVER);
  const system_service::Locations fixed = system_service::locations(config::SYSTEM_SERVICE_NAME);
  return ServicePlaces{*handed.credentials, fixed.credential_name, handed.state.value_or(fixed.state_dir),
                       handed.runtime.value_or(fixed.runtime_dir)};
}

void run_service(const ServicePlaces& places, const StopToken& stop, ServiceRunOptions options) {
  config::use_service_store(
      config::running_service_store(places.credentials_dir, places.credential_name, places.state_dir));
  config::AgentConfig config = before_start(stop, [] { return config::AgentConfig::load(); });
  log::program_logger().info("Starting Marrowfen Connect %s for %s (agent %s) at %s", VERSION, config.warehouse,
                             config.agent_id, config.server_url);

  auto keeper = std::make_shared<StatusKeeper>(places.runtime_dir / SNAPSHOT_FILE, config, system_clock(),
                                               std::move(options.notices));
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
  auto agent = before_start(stop, [&] { return std::make_shared<client::AgentControl>(config, agent_options); });
  keeper->watch_journal(agent->journal());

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
  // The stop (the service manager's stop signal) is the agent's: the snapshot
  // and the manager are told that it is stopping, its waits end, its requests
  // are cut short, and the run returns after its final steps.
  const StopCallback stop_agent(stop, [agent, keeper] {
    keeper->stopping();
    agent->stop();
  });
  agent->run();
}

}  // namespace marrowfen::service
