// The `run` command: the agent on the main thread until Ctrl-C or a failure
// that ends the run.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "client/agent_control.h"
#include "config/config_store.h"
#include "main/commands.h"
#include "marrowfen/version.h"
#include "platform/log/logging.h"
#include "platform/interrupt/interrupt.h"

namespace marrowfen::cli {

namespace {

// Turns a keyboard interrupt into a stop request for the agent, so that an
// interrupt during one of the loop's waits ends it at once. The signal handler
// itself only raises the interrupt flag.
class InterruptWatcher {
 public:
  explicit InterruptWatcher(std::shared_ptr<client::AgentControl> agent)
      : _done(std::make_shared<std::atomic<bool>>(false)) {
    auto done = _done;
    _thread = std::thread([done, agent = std::move(agent)] {
      while (!done->load()) {
        if (interrupt_requested()) {
          agent->stop();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  ~InterruptWatcher() {
    _done->store(true);
    if (_thread.joinable()) _thread.join();
  }
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

 private:
  std::shared_ptr<std::atomic<bool>> _done;
  std::thread _thread;
};

// Runs one step of the start-up. A Ctrl-C during it is honoured as soon as it
// ends, before anything starts: no discovery, no request. A failure that the
// interrupt itself caused (a read cut short) counts as the interrupt.
template <typename Step>
auto before_start(Step step) {
  try {
    auto result = step();
    check_interrupt();
    return result;
  } catch (const Interrupted&) {
    throw;
  } catch (...) {
    check_interrupt();
    throw;
  }
}

}  // namespace

void run(const Options&) {
  // Interrupted while loading: nothing is logged. While reading the token: only
  // the "Starting Marrowfen Connect" line; "Stopping Marrowfen Connect." is not
  // owed, as nothing started.
  config::AgentConfig config = before_start([] { return config::AgentConfig::load(); });
  log::get_logger(log::LOGGER_NAME)
      .info("Starting Marrowfen Connect %s for %s (agent %s) at %s", VERSION, config.warehouse, config.agent_id,
            config.server_url);
  // Building the agent reads the token.
  auto agent = before_start([&] { return std::make_shared<client::AgentControl>(config); });

  InterruptWatcher watcher(agent);
  agent->run();
}

}  // namespace marrowfen::cli
