#include "gui/connected_page.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include <QFont>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

#include "client/marrowfen_client.h"
#include "gui/desktop_support.h"
#include "gui/main_window.h"
#include "marrowfen/loggers.h"
#include "marrowfen/version.h"

namespace marrowfen::gui {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Drops the pane's oldest paragraphs until it holds at most `limit` characters.
void trim_to_characters(QPlainTextEdit& pane, int limit) {
  QTextDocument* document = pane.document();
  if (document->characterCount() <= limit) return;
  QTextCursor cursor(document);
  cursor.movePosition(QTextCursor::Start);
  while (document->characterCount() > limit && document->blockCount() > 1) {
    cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
  }
}

}  // namespace

QString connected_header_text(DesktopState state) {
  switch (state) {
    case DesktopState::reconnecting:
      return "Your local printer bridge cannot reach Marrowfen right now. It keeps trying; labels print again once "
             "it is back.";
    case DesktopState::stopped:
      return "Your local printer bridge has stopped: labels are not printing. Sign out and sign in again.";
    case DesktopState::not_connected:
    case DesktopState::running:
      break;
  }
  return "Your local printer bridge is running in the background.";
}

ConnectedPage::ConnectedPage(client::AgentOptions agent_options, std::shared_ptr<Prompts> prompts,
                             const std::filesystem::path& resource_root, std::shared_ptr<logfile::RotatingLog> log_file,
                             QWidget* parent)
    : Page(connected_header_text(DesktopState::running), resource_root, parent),
      _agent_options(std::move(agent_options)),
      _prompts(std::move(prompts)),
      _log_file(std::move(log_file)) {
  _log_messages = std::make_shared<LogQueue>();
  _log_handler = std::make_shared<QueueLogHandler>(_log_messages);
  log::program_logger().add_handler(_log_handler);
  log::program_logger().set_level(log::INFO);

  _build_connected_page();

  _runner_signals = std::make_unique<RunnerSignals>();
  _runner_gate = std::make_shared<SignalGate<RunnerSignals>>(_runner_signals.get());
  connect(_runner_signals.get(), &RunnerSignals::stopped, this, &ConnectedPage::runner_stopped,
          Qt::QueuedConnection);
  connect(_runner_signals.get(), &RunnerSignals::connection_changed, this,
          &ConnectedPage::runner_connection_changed, Qt::QueuedConnection);
  connect(
      _runner_signals.get(), &RunnerSignals::job_finished, this,
      [this](const QString& status, const QString& detail, quint64 agent) {
        if (_agent && agent == _agent_generation) Q_EMIT job_finished(status, detail);
      },
      Qt::QueuedConnection);

  _log_timer = new QTimer(this);
  connect(_log_timer, &QTimer::timeout, this, &ConnectedPage::drain_logs);
  _log_timer->start(150);
}

ConnectedPage::~ConnectedPage() {
  // A stopped notice still coming reaches nothing from now on.
  _runner_gate->close();
  // Background threads may still log; with nobody left to drain the queue, the
  // handler leaves the logger together with the page.
  log::program_logger().remove_handler(_log_handler);
  stop_agent();
}

void ConnectedPage::_build_connected_page() {
  QVBoxLayout* card_layout = nullptr;
  QFrame* card = _card(card_layout);
  card_layout->setContentsMargins(24, 20, 24, 20);
  card_layout->setSpacing(8);
  auto* status_row = new QHBoxLayout;
  // These show the warehouse, the account and the role as the service names them.
  _connection_status = new QLabel;
  _connection_status->setTextFormat(Qt::PlainText);
  QFont status_font;
  status_font.setPointSize(15);
  status_font.setBold(true);
  _connection_status->setFont(status_font);
  _connection_status->setStyleSheet(CONNECTED_STYLE);
  status_row->addWidget(_connection_status);
  status_row->addStretch();
  _sign_out_button = new QPushButton("Sign Out");
  connect(_sign_out_button, &QPushButton::clicked, this, &ConnectedPage::sign_out);
  status_row->addWidget(_sign_out_button);
  card_layout->addLayout(status_row);
  auto* form = new QFormLayout;
  _account_value = new QLabel;
  _account_value->setTextFormat(Qt::PlainText);
  _role_value = new QLabel;
  _role_value->setTextFormat(Qt::PlainText);
  _version_value = new QLabel(VERSION);
  form->addRow("Account", _account_value);
  form->addRow("Role", _role_value);
  form->addRow("Version", _version_value);
  card_layout->addLayout(form);
  body()->addWidget(card);
  body()->addSpacing(8);

  QVBoxLayout* activity_layout = nullptr;
  QFrame* activity_card = _card(activity_layout);
  activity_layout->setContentsMargins(20, 18, 20, 18);
  auto* heading = new QLabel("Activity");
  QFont heading_font;
  heading_font.setPointSize(14);
  heading_font.setBold(true);
  heading->setFont(heading_font);
  activity_layout->addWidget(heading);
  _activity = new QPlainTextEdit;
  _activity->setReadOnly(true);
  // The newest lines stay; the oldest go once there are more.
  _activity->setMaximumBlockCount(ACTIVITY_LINE_LIMIT);
  activity_layout->addWidget(_activity, 1);
  body()->addWidget(activity_card, 1);
}

std::shared_ptr<discovery::PrinterDiscovery> ConnectedPage::discovery() const {
  return _agent ? _agent->discovery() : nullptr;
}

std::vector<discovery::Printer> ConnectedPage::printers() const {
  if (!_agent) return {};
  return _agent->discovery()->printers();
}

void ConnectedPage::stop_agent() {
  if (_agent) _agent->stop();
}

void ConnectedPage::stop_agent_for_exit(double seconds) {
  if (!_agent) return;
  // The stop cuts the request in flight short, and a submission the printer
  // has not answered is reported `unknown` within the report's own few seconds.
  _agent->stop();
  _agent->join(seconds);
}

void ConnectedPage::show_connected(const config::AgentConfig& connected) {
  _config = connected;
  _connection_status->setText(qs("Connected to " + connected.warehouse));
  _account_value->setText(connected.account_email.empty() ? QString("Previously connected account")
                                                          : qs(connected.account_email));
  _role_value->setText(connected.role.empty() ? QString("Warehouse account") : title_case(qs(connected.role)));
  _activity->clear();
  _show();
  _set_state(DesktopState::running);
  Q_EMIT connection_changed();
}

void ConnectedPage::start_agent(const config::AgentConfig& connected) {
  const quint64 generation = ++_agent_generation;
  client::AgentOptions options = _agent_options;
  options.on_change = [signals = _runner_gate, generation](const client::AgentStatus& status) {
    switch (status.state) {
      case client::AgentState::failed: {
        const QString message = QString::fromStdString(status.failure);
        signals->emit_through([&](RunnerSignals& holder) { Q_EMIT holder.stopped(message, generation); });
        return;
      }
      case client::AgentState::running:
      case client::AgentState::reconnecting: {
        const bool reconnecting = status.state == client::AgentState::reconnecting;
        signals->emit_through(
            [&](RunnerSignals& holder) { Q_EMIT holder.connection_changed(reconnecting, generation); });
        return;
      }
      case client::AgentState::ready:
      case client::AgentState::stopped:
        return;
    }
  };
  options.on_job_finished = [signals = _runner_gate, generation](const std::string& status,
                                                                 const std::string& detail) {
    const QString status_text = QString::fromStdString(status);
    const QString detail_text = QString::fromStdString(detail);
    signals->emit_through(
        [&](RunnerSignals& holder) { Q_EMIT holder.job_finished(status_text, detail_text, generation); });
  };
  _agent = client::start_agent_thread(connected, std::move(options));
  // The token went missing between reading or storing it and now: the agent
  // cannot start, which looks to the user like an agent that stopped at once.
  if (!_agent) {
    _stop_reason.clear();
    _show_stopped();
  }
}

void ConnectedPage::runner_stopped(const QString& message, quint64 agent) {
  if (!_agent || agent != _agent_generation) return;
  _stop_reason = message;
  _show_stopped();
}

void ConnectedPage::runner_connection_changed(bool reconnecting, quint64 agent) {
  if (!_agent || agent != _agent_generation || !_config || _state == DesktopState::stopped) return;
  if (reconnecting) {
    _connection_status->setText(qs("Reconnecting to " + _config->warehouse) + QString::fromUtf8("\u2026"));
    _connection_status->setStyleSheet(RECONNECTING_STYLE);
  } else {
    _connection_status->setText(qs("Connected to " + _config->warehouse));
    _connection_status->setStyleSheet(CONNECTED_STYLE);
  }
  _set_state(reconnecting ? DesktopState::reconnecting : DesktopState::running);
}

void ConnectedPage::_show_stopped() {
  _connection_status->setText("Connection stopped. Sign out and sign in again.");
  _connection_status->setStyleSheet(STOPPED_STYLE);
  _set_state(DesktopState::stopped);
}

void ConnectedPage::_set_state(DesktopState state) {
  if (state == _state) return;
  _state = state;
  subtitle_label()->setText(connected_header_text(state));
  Q_EMIT state_changed();
}

void ConnectedPage::sign_out() {
  if (!_config) return;
  if (!_prompts->question(window(), "Sign Out", "Disconnect this computer from Marrowfen?")) return;

  // The agent ends before its token is revoked: a job whose PDF the printer
  // holds is reported `unknown` while the service still takes its reports.
  stop_agent_for_exit(AGENT_EXIT_WAIT);
  try {
    client::MarrowfenClient(*_config).revoke();
  } catch (const std::runtime_error&) {
    // The token is gone or the service did not take the logout: signing out
    // locally goes on regardless.
  }
  try {
    _config->clear();
  } catch (const std::exception& failure) {
    _prompts->warning(window(), "Sign Out", QString::fromStdString(failure.what()));
  }

  _config.reset();
  _agent.reset();
  _stop_reason.clear();

  _connection_status->setStyleSheet(CONNECTED_STYLE);
  _set_state(DesktopState::not_connected);
  Q_EMIT signed_out();
}

void ConnectedPage::drain_logs() {
  std::vector<std::string> texts = _log_messages->take_all();
  if (texts.empty()) return;
  std::string joined;
  for (const std::string& text : texts) {
    if (!joined.empty()) joined += '\n';
    joined += text;
  }
  _activity->appendPlainText(qs(joined));
  trim_to_characters(*_activity, ACTIVITY_CHARACTER_LIMIT);
  // A log that cannot be written (a full disk, a folder taken away) costs
  // the file its lines, never the agent or the pane.
  if (_log_file) (void)_log_file->append(joined + "\n");
}

}  // namespace marrowfen::gui
