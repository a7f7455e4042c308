// The `run` command: the agent on the main thread until the command's stop
// (Ctrl-C, a termination request, a hang-up) or a failure that ends the run.

#include <memory>

#include "client/agent_control.h"
#include "config/config_store.h"
#include "main/commands.h"
#include "marrowfen/loggers.h"
#include "platform/sync/stop.h"

namespace marrowfen::cli {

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

void run(const Options& options) {
  // Stopped while loading: nothing is logged. While reading the token: only
  // the "Starting Marrowfen Connect" line; "Stopping Marrowfen Connect." is not
  // owed, as nothing started.
  config::AgentConfig config = before_start(options.stop, [] { return config::AgentConfig::load(); });
  log::program_logger().info("Starting Marrowfen Connect %s for %s (agent %s) at %s", VERSION, config.warehouse,
                             config.agent_id, config.server_url);
  // Building the agent reads the token.
  auto agent = before_start(options.stop, [&] { return std::make_shared<client::AgentControl>(config); });

  // The command's stop is the agent's: its waits end, its requests are cut
  // short, and the run returns after its final steps.
  const StopCallback stop_agent(options.stop, [agent] { agent->stop(); });
  agent->run();
}

}  // namespace marrowfen::cli
