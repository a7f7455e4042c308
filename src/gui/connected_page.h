#pragma once
// The connected page: the account, role and version of the session's
// configuration, the agent's state in its status line and header with the
// reason a person can act on when it stopped, the printers found and the
// recent jobs, the live activity log fed by the program's logger behind a
// "Details" disclosure, and the Sign Out button.

#include <filesystem>
#include <memory>

#include <QString>

#include "client/agent_control.h"
#include "config/config_store.h"
#include "gui/activity_log.h"
#include "gui/page.h"
#include "gui/prompts.h"
#include "gui/qt_types.h"
#include "platform/logfile/rotating_log.h"

class QFrame;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QTimer;
class QToolButton;

namespace marrowfen::gui {

class AgentSession;
class PrintersView;
class RecentJobsView;

inline constexpr const char* CONNECTED_STYLE = "color: #14733a;";
inline constexpr const char* STOPPED_STYLE = "color: #a4251b;";
inline constexpr const char* RECONNECTING_STYLE = "color: #945c00;";

// The header's line in each state of the agent.
QString connected_header_text(client::AgentState state);

class ConnectedPage : public Page {
  Q_OBJECT
 public:
  // Shows `session` (which outlives the page) and signs it out; asks through
  // `prompts`. Attaches the activity log's handler to the program's logger,
  // at INFO, and drains its queue every 150 ms into the pane, and into
  // `log_file` too when one is given.
  ConnectedPage(AgentSession* session, std::shared_ptr<Prompts> prompts, const std::filesystem::path& resource_root,
                std::shared_ptr<logfile::RotatingLog> log_file = nullptr, QWidget* parent = nullptr);
  ~ConnectedPage() override;

  QLabel* connection_status() const { return _connection_status; }
  // Why the agent stopped, or cannot reach Marrowfen, in words a person can
  // act on; hidden when there is nothing to say.
  QLabel* reason() const { return _reason; }
  PrintersView* printers() const { return _printers; }
  RecentJobsView* recent_jobs() const { return _recent_jobs; }
  // The disclosure of the raw activity log, and the card it shows.
  QToolButton* details_button() const { return _details_button; }
  QFrame* activity_card() const { return _activity_card; }
  QPushButton* sign_out_button() const { return _sign_out_button; }
  QLabel* account_value() const { return _account_value; }
  QLabel* role_value() const { return _role_value; }
  QLabel* version_value() const { return _version_value; }
  QPlainTextEdit* activity() const { return _activity; }
  QTimer* log_timer() const { return _log_timer; }

  const std::shared_ptr<LogQueue>& log_messages() const { return _log_messages; }

 public Q_SLOTS:
  // The session took `config`: its labels, an empty pane, this page shown.
  void show_connected(const marrowfen::config::AgentConfig& config);
  // The status line, its reason and the header for the session's state.
  void show_state(marrowfen::client::AgentState state);
  // Shows or hides the raw activity log.
  void show_details(bool shown);
  // The button: asks, then signs the session out.
  void sign_out();
  void drain_logs();

 private:
  void _build_connected_page();

  AgentSession* _session;
  std::shared_ptr<Prompts> _prompts;
  std::shared_ptr<logfile::RotatingLog> _log_file;
  std::shared_ptr<LogQueue> _log_messages;
  std::shared_ptr<QueueLogHandler> _log_handler;

  QLabel* _connection_status = nullptr;
  QLabel* _reason = nullptr;
  PrintersView* _printers = nullptr;
  RecentJobsView* _recent_jobs = nullptr;
  QToolButton* _details_button = nullptr;
  QFrame* _activity_card = nullptr;
  QScrollArea* _scroll = nullptr;   // of the page below its header
  QPushButton* _sign_out_button = nullptr;
  QLabel* _account_value = nullptr;
  QLabel* _role_value = nullptr;
  QLabel* _version_value = nullptr;
  QPlainTextEdit* _activity = nullptr;
  QTimer* _log_timer = nullptr;
};

}  // namespace marrowfen::gui
