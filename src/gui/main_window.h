#pragma once
// The desktop window: a sign-in page and a connected page in a stack, the agent
// on a thread of its own, the live activity log and the tray icon.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QMainWindow>
#include <QString>

#include "client/agent_runner.h"
#include "config/config_store.h"
#include "discovery/printer_discovery.h"
#include "gui/desktop_support.h"
#include "gui/signal_holders.h"
#include "platform/sysinfo/executable_path.h"

class QCheckBox;
class QCloseEvent;
class QDialog;
class QFrame;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QSystemTrayIcon;
class QTimer;
class QVBoxLayout;

namespace marrowfen::gui {

// The modal boxes the window opens. The window asks through this seam so that
// tests can answer in place of a user.
class Prompts {
 public:
  virtual ~Prompts() = default;
  // A Yes/No question box with no default button named; true for Yes.
  virtual bool question(QWidget* parent, const QString& title, const QString& text);
  virtual void critical(QWidget* parent, const QString& title, const QString& text);
  virtual void warning(QWidget* parent, const QString& title, const QString& text);
  // Runs a dialog modally and returns its result code.
  virtual int exec(QDialog& dialog);
};

struct WindowOptions {
  std::string server_url = DEFAULT_SERVER_URL;
  std::filesystem::path resource_root = gui::resource_root();
  // Makes the discovery of each agent start; a plain PrinterDiscovery when empty.
  std::function<std::shared_ptr<discovery::PrinterDiscovery>()> make_discovery;
  double agent_interval = client::DEFAULT_INTERVAL;
  std::shared_ptr<Prompts> prompts = std::make_shared<Prompts>();
  // The program that the "Start at Login" entry starts: this very executable.
  std::filesystem::path program = sysinfo::executable_path().value_or("marrowfen-connect");
};

// The sign-in form as it was when a sign-in began.
struct PendingLogin {
  std::string email;          // trimmed, lower case
  std::string password;       // as typed
  std::string computer_name;  // as typed
  bool remember = false;
};

// What the sign-in worker hands to login_with_password.
struct LoginValues {
  std::string server_url;
  std::string email;
  std::string password;
  std::string computer_name;
  std::string warehouse_id;
};

inline constexpr const char* CONNECTED_STYLE = "color: #14733a;";
inline constexpr const char* STOPPED_STYLE = "color: #a4251b;";
inline constexpr const char* LOGIN_STATUS_STYLE = "color: #945c00;";

// The window's style sheet, rule after rule.
QString theme_style_sheet();

class MarrowfenConnectWindow : public QMainWindow {
  Q_OBJECT
 public:
  explicit MarrowfenConnectWindow(WindowOptions options = {});
  ~MarrowfenConnectWindow() override;

  // Shared with background threads, which keep what they use alive themselves.
  std::shared_ptr<client::AgentRunner> runner;
  std::shared_ptr<discovery::PrinterDiscovery> discovery;
  std::optional<std::thread::id> runner_thread;  // the detached agent thread
  std::optional<config::AgentConfig> config;
  bool quitting = false;
  std::shared_ptr<LogQueue> log_messages;
  std::shared_ptr<QueueLogHandler> log_handler;
  std::unique_ptr<LoginSignals> login_signals;
  std::unique_ptr<RunnerSignals> runner_signals;

  QStackedWidget* pages = nullptr;
  QWidget* login_page = nullptr;
  QWidget* connected_page = nullptr;
  QSystemTrayIcon* tray_icon = nullptr;
  QMenu* tray_menu = nullptr;
  QTimer* log_timer = nullptr;
  QTimer* tray_timer = nullptr;

  // Sign-in page.
  QLineEdit* email_input = nullptr;
  QLineEdit* password_input = nullptr;
  QLineEdit* computer_input = nullptr;
  QCheckBox* remember_password = nullptr;
  QLabel* login_status = nullptr;
  QPushButton* login_button = nullptr;

  // Connected page.
  QLabel* connection_status = nullptr;
  QPushButton* sign_out_button = nullptr;
  QLabel* account_value = nullptr;
  QLabel* role_value = nullptr;
  QLabel* version_value = nullptr;
  QPlainTextEdit* activity = nullptr;

  // The header's logo label (empty when the logo asset does not load).
  QLabel* logo_label = nullptr;

  // Numbers each start of the agent; a stopped notice counts only when it carries
  // the number of the current one.
  quint64 agent_generation() const { return _agent_generation; }

  // The sign-in form as it was when the running sign-in began; none between sign-ins.
  const std::optional<PendingLogin>& pending_login() const { return _pending_login; }

 public Q_SLOTS:
  void show_window();
  void quit_application();

  void show_login();
  void begin_login(bool checked = false, const QString& warehouse_id = QString());
  void choose_warehouse(const marrowfen::gui::WarehouseList& warehouses);
  void login_failed(const QString& message);
  void login_succeeded(const marrowfen::config::AgentConfig& config);

  void show_connected(const marrowfen::config::AgentConfig& config);
  void start_agent(const marrowfen::config::AgentConfig& config);
  void runner_stopped(const QString& message, quint64 agent);
  void sign_out();
  void drain_logs();

  void refresh_tray_menu();
  void update_tray_tooltip();
  // The tray's "Start at Login": writes or removes the user's autostart entry; a
  // failure shows in a warning box and the menu shows the file's state next time.
  void set_start_at_login(bool enabled);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // Runs on the sign-in worker thread: touches nothing of the window.
  static void _perform_login(LoginValues values, const std::shared_ptr<SignalGate<LoginSignals>>& signals);
  std::pair<QWidget*, QVBoxLayout*> _page();
  QFrame* _brand_header(const QString& subtitle);
  void _apply_theme();
  void _build_login_page();
  void _build_connected_page();
  void _build_tray_icon();
  QFrame* _card(QVBoxLayout*& layout);
  std::vector<discovery::Printer> _printer_listing();

  WindowOptions _options;
  std::optional<PendingLogin> _pending_login;
  quint64 _agent_generation = 0;
  std::shared_ptr<SignalGate<LoginSignals>> _login_gate;
  std::shared_ptr<SignalGate<RunnerSignals>> _runner_gate;
};

}  // namespace marrowfen::gui
