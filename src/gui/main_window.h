#pragma once
// The desktop window: its theme, the session of the signed-in agent, and a
// stack of pages over it, the sign-in page, the connected page and, when this
// computer prints through the system service, the service's page, with the
// tray icon beside them. Closing hides the window while the agent runs
// on; the tray's Quit ends the program.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QMainWindow>
#include <QString>

#include "client/agent_runner.h"
#include "discovery/printer_discovery.h"
#include "gui/agent_session.h"
#include "gui/desktop_support.h"
#include "gui/notifications.h"
#include "gui/prompts.h"
#include "platform/sync/clock.h"
#include "platform/sysinfo/executable_path.h"

class QCloseEvent;
class QStackedWidget;

namespace marrowfen::gui {

class ConnectedPage;
class LoginPage;
class ServicePage;
class TrayIcon;

// The desktop's log: its folder's names and the file's. The set holds the
// current file and three older ones of at most 1 MiB each, 4 MiB in all.
inline constexpr const char* LOG_DIR_NAME = "marrowfen-connect";        // under $XDG_STATE_HOME
inline constexpr const char* LOG_DIR_DISPLAY_NAME = "Marrowfen Connect";  // under %LOCALAPPDATA%, then "logs"
inline constexpr const char* LOG_FILE_NAME = "marrowfen-connect.log";
// How long Quit and sign-out wait for the agent to end: the few seconds in
// which a job that the printer holds is reported `unknown`, and one more.
inline constexpr double AGENT_EXIT_WAIT = 6.0;

struct WindowOptions {
  std::string server_url = DEFAULT_SERVER_URL;
  std::filesystem::path resource_root = gui::resource_root();
  // Makes the discovery of each agent start; a plain PrinterDiscovery when empty.
  std::function<std::shared_ptr<discovery::PrinterDiscovery>()> make_discovery;
  double agent_interval = client::DEFAULT_INTERVAL;
  double agent_discovery_start_wait = client::DISCOVERY_START_WAIT;
  std::shared_ptr<Prompts> prompts = std::make_shared<Prompts>();
  // The program that the "Start at Login" entry starts: this very executable.
  std::filesystem::path program = sysinfo::executable_path().value_or("marrowfen-connect");
  // Where the activity log's file goes; the user's log folder when empty.
  std::filesystem::path log_dir;
  // What the desktop sees of the system service; service::observe_system_service when empty.
  ServiceObserver observe_service;
  // The clock of the tray's notification rules.
  std::shared_ptr<Clock> clock = system_clock();
  // The wall clock of the recent jobs' times and of how long ago a printer
  // answered (the discovery's clock).
  std::shared_ptr<Clock> wall_clock = system_clock();
  // Shows the tray's notifications; the tray icon's own messages when empty.
  std::function<void(const Notification&)> show_notification;
  // Whether the notifications' text is read as markup; asked of the desktop when none.
  std::optional<bool> notification_markup;
};

// The window's style sheet, rule after rule.
QString theme_style_sheet();

class MarrowfenConnectWindow : public QMainWindow {
  Q_OBJECT
 public:
  // Builds the window, its session and its tray icon, then opens the service's
  // page when this computer prints through the system service, the connected
  // page with a running agent when the session resumes a stored
  // configuration, and the sign-in page otherwise.
  explicit MarrowfenConnectWindow(WindowOptions options = {});
  ~MarrowfenConnectWindow() override;

  AgentSession* session() const { return _session; }
  QStackedWidget* pages() const { return _pages; }
  LoginPage* login_page() const { return _login_page; }
  ConnectedPage* connected_page() const { return _connected_page; }
  ServicePage* service_page() const { return _service_page; }
  TrayIcon* tray() const { return _tray; }
  // The folder of the activity log's file.
  const std::filesystem::path& log_dir() const { return _options.log_dir; }
  // Set once the user chose Quit, so that closing really closes.
  bool quitting() const { return _quitting; }

 public Q_SLOTS:
  void show_window();
  void quit_application();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void _apply_theme();
  void _signed_out();
  // Service mode ended without an enrolment to resume: the sign-in page.
  void _service_changed();

  WindowOptions _options;
  bool _quitting = false;
  AgentSession* _session = nullptr;
  QStackedWidget* _pages = nullptr;
  LoginPage* _login_page = nullptr;
  ConnectedPage* _connected_page = nullptr;
  ServicePage* _service_page = nullptr;
  TrayIcon* _tray = nullptr;
};

}  // namespace marrowfen::gui
