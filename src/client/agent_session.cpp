#include "client/agent_session.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "client/marrowfen_client.h"
#include "platform/interrupt/interrupt.h"

namespace marrowfen::client {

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

std::optional<JobStatus> job_status_from_text(std::string_view text) {
  for (JobStatus status : {JobStatus::printing, JobStatus::succeeded, JobStatus::failed, JobStatus::unknown}) {
    if (text == job_status_text(status)) return status;
  }
  return std::nullopt;
}

void AgentRelay::status_changed(const AgentStatus& status) {
  std::lock_guard lock(_mutex);
  if (_listener != nullptr) _listener->status_changed(status);
}

void AgentRelay::job_finished(JobStatus status, const std::string& detail) {
  std::lock_guard lock(_mutex);
  if (_listener != nullptr) _listener->job_finished(status, detail);
}

void AgentRelay::close() {
  std::lock_guard lock(_mutex);
  _listener = nullptr;
}

AgentSession::AgentSession(AgentOptions options) : _options(std::move(options)) {}

AgentSession::~AgentSession() { let_go(); }

std::optional<config::AgentConfig> AgentSession::stored_config() {
  try {
    config::AgentConfig stored = config::AgentConfig::load();
    (void)stored.token();
    return stored;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool AgentSession::take_config(const config::AgentConfig& config) {
  _config = config;
  return _set_state(AgentState::running);
}

bool AgentSession::start_agent(AgentListener& listener) {
  let_go();
  if (!_config) return false;
  auto relay = std::make_shared<AgentRelay>(listener);
  AgentOptions options = _options;
  options.on_change = [relay](const AgentStatus& status) { relay->status_changed(status); };
  options.on_job_finished = [relay](const std::string& status, const std::string& detail) {
    if (auto known = job_status_from_text(status)) relay->job_finished(*known, detail);
  };
  _agent = start_agent_thread(*_config, std::move(options));
  if (!_agent) {
    // The token went missing between reading or storing it and now: to the
    // user this is an agent that stopped at once.
    relay->close();
    _set_state(AgentState::failed);
    return false;
  }
  _relay = std::move(relay);
  return true;
}

bool AgentSession::note(const AgentStatus& status) {
  if (!_config || !_agent || _state == AgentState::failed) return false;
  switch (status.state) {
    case AgentState::running:
    case AgentState::reconnecting:
      return _set_state(status.state);
    case AgentState::failed:
      return _set_state(AgentState::failed, status.failure);
    case AgentState::ready:
    case AgentState::stopped:
      // Not yet running, or ended by this session's own stop.
      break;
  }
  return false;
}

void AgentSession::stop() {
  if (_agent) _agent->stop();
}

void AgentSession::stop_for_exit(double seconds) {
  if (!_agent) return;
  // The program ends right after: the interrupt cuts short the request in
  // flight, and a submission the printer has not answered is reported
  // `unknown` within the report's own few seconds.
  request_interrupt();
  _agent->stop();
  _agent->wait_until_ended(seconds);
}

void AgentSession::let_go() {
  if (_relay) _relay->close();
  _relay.reset();
  stop();
  _agent.reset();
}

std::optional<std::string> AgentSession::sign_out() {
  if (!_config) return std::nullopt;
  let_go();
  try {
    MarrowfenClient(*_config).revoke();
  } catch (const std::runtime_error&) {
    // The token is gone or the service did not take the logout: signing out
    // locally goes on regardless.
  }
  std::optional<std::string> failure;
  try {
    _config->clear();
  } catch (const std::exception& error) {
    failure = error.what();
  }
  _config.reset();
  _set_state(AgentState::stopped);
  return failure;
}

std::shared_ptr<discovery::PrinterDiscovery> AgentSession::discovery() const {
  return _agent ? _agent->discovery() : nullptr;
}

std::vector<discovery::Printer> AgentSession::printers() const {
  if (!_agent) return {};
  return _agent->discovery()->printers();
}

bool AgentSession::_set_state(AgentState state, std::string failure) {
  _failure = std::move(failure);
  if (state == _state) return false;
  _state = state;
  return true;
}

}  // namespace marrowfen::client
