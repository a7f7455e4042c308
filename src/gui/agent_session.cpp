#include "gui/agent_session.h"

#include <utility>

#include <QMetaObject>
#include <QTimer>

namespace marrowfen::gui {

class AgentSession::Receiver : public QObject, public client::AgentListener {
 public:
  explicit Receiver(AgentSession& session) : _session(session) {}

  // On the agent's thread, through the agent's relay.
  void status_changed(const client::AgentStatus& status) override {
    QMetaObject::invokeMethod(this, [this, status] { _session._delivered(status); }, Qt::QueuedConnection);
  }
  void job_finished(client::JobStatus status, const std::string& detail) override {
    QMetaObject::invokeMethod(
        this, [this, status, text = QString::fromStdString(detail)] { Q_EMIT _session.job_finished(status, text); },
        Qt::QueuedConnection);
  }

 private:
  AgentSession& _session;
};

AgentSession::AgentSession(client::AgentOptions agent_options, QObject* parent)
    : QObject(parent), _core(std::move(agent_options)) {
  _printer_timer = new QTimer(this);
  connect(_printer_timer, &QTimer::timeout, this, &AgentSession::refresh_printers);
  _printer_timer->start(1000);
}

AgentSession::~AgentSession() {
  // Nothing reaches the receiver once the agent's relay is closed.
  _core.let_go();
}

client::AgentListener* AgentSession::agent_listener() const { return _core.agent() ? _receiver.get() : nullptr; }

bool AgentSession::resume() {
  std::optional<config::AgentConfig> stored = client::AgentSession::stored_config();
  if (!stored) return false;
  sign_in_completed(*stored);
  return true;
}

void AgentSession::sign_in_completed(const config::AgentConfig& config) {
  take_config(config);
  start_agent();
}

void AgentSession::take_config(const config::AgentConfig& config) {
  const client::AgentState before = _core.state();
  _core.take_config(config);
  Q_EMIT connected(config);
  _tell_state(before);
}

void AgentSession::start_agent() {
  const client::AgentState before = _core.state();
  auto receiver = std::make_unique<Receiver>(*this);
  _core.start_agent(*receiver);
  // The earlier agent's relay is closed now: its receiver can go.
  _receiver = std::move(receiver);
  _tell_state(before);
}

void AgentSession::sign_out() {
  if (!_core.config()) return;
  const client::AgentState before = _core.state();
  const std::optional<std::string> failure = _core.sign_out();
  _receiver.reset();
  if (failure) Q_EMIT sign_out_incomplete(QString::fromStdString(*failure));
  _tell_state(before);
  Q_EMIT signed_out();
}

void AgentSession::stop() { _core.stop(); }

void AgentSession::quit(double seconds) { _core.stop_for_exit(seconds); }

void AgentSession::refresh_printers() {
  Json listed = discovery::api_list(_core.printers());
  if (_listed_printers && *_listed_printers == listed) return;
  _listed_printers = std::move(listed);
  Q_EMIT printers_changed();
}

void AgentSession::_delivered(const client::AgentStatus& status) {
  if (_core.note(status)) Q_EMIT state_changed(_core.state());
}

void AgentSession::_tell_state(client::AgentState before) {
  if (_core.state() != before) Q_EMIT state_changed(_core.state());
}

}  // namespace marrowfen::gui
