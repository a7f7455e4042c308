#pragma once
// The connected page: the account, role and version, the agent it runs on a
// thread of its own, the live activity log fed by the program's logger, the
// notice when the agent stops, and sign-out.

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <QString>
#include <QtGlobal>

#include "client/agent_control.h"
#include "config/config_store.h"
#include "discovery/printer.h"
#include "discovery/printer_discovery.h"
#include "gui/activity_log.h"
#include "gui/desktop_state.h"
#include "platform/logfile/rotating_log.h"
#include "gui/page.h"
#include "gui/prompts.h"
#include "gui/signal_holders.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace marrowfen::gui {

inline constexpr const char* CONNECTED_STYLE = "color: #14733a;";
inline constexpr const char* STOPPED_STYLE = "color: #a4251b;";
inline constexpr const char* RECONNECTING_STYLE = "color: #945c00;";

// The header's line in each state of the agent.
QString connected_header_text(DesktopState state);

class ConnectedPage : public Page {
  Q_OBJECT
 public:
  // Starts each agent with `agent_options` (their on_change is the page's
  // own); asks through `prompts`. Attaches the activity log's handler to the
  // program's logger, at INFO, and drains its queue every 150 ms.
  // Writes the pane's lines to `log_file` too, when one is given.
  ConnectedPage(client::AgentOptions agent_options, std::shared_ptr<Prompts> prompts,
                const std::filesystem::path& resource_root, std::shared_ptr<logfile::RotatingLog> log_file = nullptr,
                QWidget* parent = nullptr);
  ~ConnectedPage() override;

  QLabel* connection_status() const { return _connection_status; }
  QPushButton* sign_out_button() const { return _sign_out_button; }
  QLabel* account_value() const { return _account_value; }
  QLabel* role_value() const { return _role_value; }
  QLabel* version_value() const { return _version_value; }
  QPlainTextEdit* activity() const { return _activity; }
  QTimer* log_timer() const { return _log_timer; }

  // The configuration of the connected agent; none before sign-in and after sign-out.
  const std::optional<config::AgentConfig>& config() const { return _config; }
  // The current agent; none before the first start, after sign-out, and when
  // it could not be built.
  const std::shared_ptr<client::AgentControl>& agent() const { return _agent; }
  // The current agent's discovery, or none.
  std::shared_ptr<discovery::PrinterDiscovery> discovery() const;
  // The current agent's printer listing (read now, pruning stale printers), or empty.
  std::vector<discovery::Printer> printers() const;
  // Asks the current agent, if any, to stop; nothing waits for it.
  void stop_agent();
  // The program's end and sign-out: stops the current agent as Ctrl-C stops
  // the headless one, so a job whose PDF the printer holds is reported
  // `unknown`, and waits up to `seconds` for it and its thread to end.
  void stop_agent_for_exit(double seconds);

  // The agent's state as it last reported it, and the failure that stopped it.
  DesktopState state() const { return _state; }
  const QString& stop_reason() const { return _stop_reason; }

  const std::shared_ptr<LogQueue>& log_messages() const { return _log_messages; }
  RunnerSignals* runner_signals() const { return _runner_signals.get(); }
  // Numbers each start of the agent; a stopped notice counts only when it carries
  // the number of the current one.
  quint64 agent_generation() const { return _agent_generation; }

 public Q_SLOTS:
  void show_connected(const marrowfen::config::AgentConfig& config);
  void start_agent(const marrowfen::config::AgentConfig& config);
  void runner_stopped(const QString& message, quint64 agent);
  void runner_connection_changed(bool reconnecting, quint64 agent);
  void sign_out();
  void drain_logs();

 Q_SIGNALS:
  // show_connected took a configuration: the tray's tooltip follows.
  void connection_changed();
  // Sign-out has forgotten the configuration and the agent: the sign-in page
  // and the window take over.
  void signed_out();
  // The agent's state changed (state()).
  void state_changed();
  // A job of the current agent ended with `status` ("succeeded", "failed" or "unknown").
  void job_finished(const QString& status, const QString& detail);

 private:
  void _build_connected_page();
  void _show_stopped();
  void _set_state(DesktopState state);

  client::AgentOptions _agent_options;
  std::shared_ptr<Prompts> _prompts;
  std::optional<config::AgentConfig> _config;
  std::shared_ptr<client::AgentControl> _agent;
  quint64 _agent_generation = 0;
  DesktopState _state = DesktopState::not_connected;
  QString _stop_reason;
  std::shared_ptr<logfile::RotatingLog> _log_file;
  std::shared_ptr<LogQueue> _log_messages;
  std::shared_ptr<QueueLogHandler> _log_handler;
  std::unique_ptr<RunnerSignals> _runner_signals;
  std::shared_ptr<SignalGate<RunnerSignals>> _runner_gate;

  QLabel* _connection_status = nullptr;
  QPushButton* _sign_out_button = nullptr;
  QLabel* _account_value = nullptr;
  QLabel* _role_value = nullptr;
  QLabel* _version_value = nullptr;
  QPlainTextEdit* _activity = nullptr;
  QTimer* _log_timer = nullptr;
};

}  // namespace marrowfen::gui
