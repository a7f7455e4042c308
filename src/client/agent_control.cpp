#include "client/agent_control.h"

#include <exception>
#include <thread>
#include <utility>

#include "client/marrowfen_client.h"
#include "marrowfen/loggers.h"
#include "platform/thread/thread_name.h"

namespace marrowfen::client {

namespace {

// The end of a connection by a failure, with the failure's description on further lines.
void log_connection_stopped(const std::exception& failure) {
  log::program_logger().exception(failure, "Connection stopped: %s", std::string(failure.what()));
}

}  // namespace

const char* state_text(AgentState state) {
  switch (state) {
    case AgentState::ready:
      return "ready";
    case AgentState::running:
      return "running";
    case AgentState::reconnecting:
      return "reconnecting";
    case AgentState::stopped:
      return "stopped";
    case AgentState::failed:
      return "failed";
  }
  return "unknown";
}

std::shared_ptr<journal::JobJournal> open_agent_journal(const config::AgentConfig& config,
                                                        const std::filesystem::path& directory) {
  return journal::JobJournal::open(directory.empty() ? config::state_dir() : directory, config.credential_key());
}

AgentControl::AgentControl(const config::AgentConfig& config, AgentOptions options) : _options(std::move(options)) {
  _discovery = _options.make_discovery ? _options.make_discovery() : std::make_shared<discovery::PrinterDiscovery>();
  auto client = std::make_shared<MarrowfenClient>(config);
  _journal = _options.journal ? _options.journal : open_agent_journal(config, _options.journal_dir);
  _runner = std::make_shared<AgentRunner>(std::move(client), _discovery, _options.interval, system_clock(),
                                          _options.discovery_start_wait);
  _runner->set_journal(_journal);
  // The runner is this control's own and ends with it.
  RunnerEvents events = _options.runner_events;
  events.outage_began = [this] { _set_status({AgentState::reconnecting, {}}); };
  events.connection_restored = [this] { _set_status({AgentState::running, {}}); };
  events.job_finished = _options.on_job_finished;
  events.progress = _options.on_progress;
  _runner->set_events(std::move(events));
}

AgentControl::~AgentControl() {
  // Only the agent's own thread can hold the last reference while it runs:
  // its thread object cannot be joined from itself.
  std::lock_guard lock(_thread_mutex);
  if (_thread.joinable()) _thread.detach();
}

void AgentControl::run() { _run(false); }

void AgentControl::start() {
  std::lock_guard lock(_thread_mutex);
  _thread = std::thread([self = shared_from_this()] {
    threads::set_current_thread_name(AGENT_THREAD_NAME);
    try {
      self->_run(true);
    } catch (...) {
      // Logged and recorded in the status.
    }
  });
}

void AgentControl::stop() { _runner->stop(); }

AgentStatus AgentControl::status() const {
  std::lock_guard lock(_mutex);
  return _status;
}

bool AgentControl::wait_until_ended(double seconds) { return _ended.wait(seconds); }

bool AgentControl::join(double seconds) {
  if (!_ended.wait(seconds)) return false;
  std::lock_guard lock(_thread_mutex);
  // The run has ended: what is left of its thread is its return.
  if (_thread.joinable() && _thread.get_id() != std::this_thread::get_id()) _thread.join();
  return true;
}

void AgentControl::_run(bool log_failure) {
  _set_status({AgentState::running, {}});
  AgentStatus end{AgentState::stopped, {}};
  std::exception_ptr raised;
  try {
    _runner->run_forever();
  } catch (const std::exception& failure) {
    if (log_failure) log_connection_stopped(failure);
    end = {AgentState::failed, failure.what()};
    raised = std::current_exception();
  } catch (...) {
    if (log_failure) log::program_logger().error("Connection stopped: %s", std::string(UNEXPECTED_FAILURE));
    end = {AgentState::failed, UNEXPECTED_FAILURE};
    raised = std::current_exception();
  }
  _set_status(end);
  _ended.set();
  if (raised) std::rethrow_exception(raised);
}

void AgentControl::_set_status(AgentStatus status) {
  {
    std::lock_guard lock(_mutex);
    _status = status;
  }
  if (_options.on_change) _options.on_change(status);
}

std::shared_ptr<AgentControl> start_agent_thread(const config::AgentConfig& config, AgentOptions options) {
  std::shared_ptr<AgentControl> agent;
  try {
    agent = std::make_shared<AgentControl>(config, std::move(options));
  } catch (const std::exception& failure) {
    log_connection_stopped(failure);
    return nullptr;
  }
  agent->start();
  return agent;
}

}  // namespace marrowfen::client
