#include "gui/main_window.h"

#include <utility>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QStackedWidget>
#include <QSystemTrayIcon>

#include "gui/agent_session.h"
#include "gui/connected_page.h"
#include "gui/login_page.h"
#include "gui/service_page.h"
#include "gui/tray_icon.h"
#include "platform/logfile/rotating_log.h"

namespace marrowfen::gui {

QString theme_style_sheet() {
  // Order matters: of two rules of equal weight the later wins, so the disabled
  // colours stay last among the button rules.
  return QStringLiteral(
      "QMainWindow, QWidget#pageBody { background: #fbf8ef; }\n"
      "QScrollArea#pageScroll, QWidget#pageContent { background: #fbf8ef; }\n"
      "QFrame#brandHeader { background: #fff0b8; border: 1px solid #e2b83f; border-radius: 18px; }\n"
      "QLabel#brandTitle { color: #111923; font-size: 26px; font-weight: 700; }\n"
      "QLabel#brandSubtitle { color: #655e50; font-size: 15px; }\n"
      "QFrame#contentCard { background: white; border: 1px solid #e8d8a8; border-radius: 16px; }\n"
      "QLineEdit { min-height: 34px; padding: 7px 10px; background: #fffdf8; border: 1px solid #cfa82f;"
      " border-radius: 9px; selection-background-color: #f3bc25; }\n"
      "QLineEdit:focus { border: 2px solid #b77b00; }\n"
      "QPushButton { min-height: 34px; padding: 6px 18px; color: #111923; background: white;"
      " border: 1px solid #c59318; border-radius: 9px; font-weight: 600; }\n"
      "QPushButton:hover { background: #fff2c3; }\n"
      "QPushButton:default { background: #f9bc25; }\n"
      "QPushButton:disabled { color: #928d84; background: #e9e6df; border-color: #d1cdc5; }\n"
      "QPlainTextEdit { padding: 10px; color: #252b31; background: #fcfbf7; border: 1px solid #dfd5ba;"
      " border-radius: 10px; }\n"
      // The lists' chosen row as the fields' selection: dark text on amber, which
      // reads (12:1) where the system's blue with white does not.
      "QTreeView { color: #252b31; background: white; border: 1px solid #dfd5ba; border-radius: 6px;"
      " selection-color: #111923; selection-background-color: #f3bc25; }\n"
      "QToolButton#detailsButton { color: #111923; font-weight: 600; border: none; padding: 4px 2px; }\n"
      "QToolButton#detailsButton:focus { border: 1px solid #b77b00; border-radius: 4px; }\n");
}

MarrowfenConnectWindow::MarrowfenConnectWindow(WindowOptions options) : _options(std::move(options)) {
  if (!_options.prompts) _options.prompts = std::make_shared<Prompts>();
  if (_options.log_dir.empty()) _options.log_dir = logfile::user_log_dir(LOG_DIR_NAME, LOG_DIR_DISPLAY_NAME);

  setWindowTitle("Marrowfen Connect");
  resize(880, 640);
  setMinimumSize(740, 540);
  _apply_theme();

  client::AgentOptions agent_options;
  agent_options.make_discovery = _options.make_discovery;
  agent_options.interval = _options.agent_interval;
  agent_options.discovery_start_wait = _options.agent_discovery_start_wait;
  _session = new AgentSession(std::move(agent_options), this, _options.wall_clock, _options.observe_service);

  _pages = new QStackedWidget(this);
  setCentralWidget(_pages);
  _login_page = new LoginPage(_options.server_url, _session, _options.prompts, _options.resource_root);
  _connected_page = new ConnectedPage(_session, _options.prompts, _options.resource_root,
                                      std::make_shared<logfile::RotatingLog>(_options.log_dir, LOG_FILE_NAME));
  _service_page = new ServicePage(_session, _options.resource_root);
  _pages->addWidget(_login_page);
  _pages->addWidget(_connected_page);
  _pages->addWidget(_service_page);

  _tray = new TrayIcon(this, _session, _options.prompts,
                       {_options.resource_root, _options.program, _options.log_dir, _options.clock,
                        _options.show_notification, _options.notification_markup});

  connect(_session, &AgentSession::signed_out, this, &MarrowfenConnectWindow::_signed_out);
  connect(_session, &AgentSession::service_changed, this, &MarrowfenConnectWindow::_service_changed);
  connect(_tray, &TrayIcon::open_requested, this, &MarrowfenConnectWindow::show_window);
  connect(_tray, &TrayIcon::quit_requested, this, &MarrowfenConnectWindow::quit_application);

  if (!_session->start()) _login_page->show_login();
}

MarrowfenConnectWindow::~MarrowfenConnectWindow() = default;

void MarrowfenConnectWindow::_apply_theme() { setStyleSheet(theme_style_sheet()); }

void MarrowfenConnectWindow::_signed_out() {
  _login_page->show_login();
  show_window();
}

void MarrowfenConnectWindow::_service_changed() {
  // The service's page shows itself; on leaving service mode the session
  // resumed the user's own enrolment, if any, whose page shows itself too.
  if (!_session->service_mode() && !_session->config()) _login_page->show_login();
}

void MarrowfenConnectWindow::show_window() {
  showNormal();
  raise();
  activateWindow();
}

void MarrowfenConnectWindow::quit_application() {
  _quitting = true;
  _tray->tray_icon()->hide();
  _session->quit(AGENT_EXIT_WAIT);
  // The agent's last lines reach the pane and the log file before the end.
  _connected_page->drain_logs();
  QCoreApplication::quit();
}

void MarrowfenConnectWindow::closeEvent(QCloseEvent* event) {
  if (_quitting) {
    _session->stop();
    event->accept();
    return;
  }
  hide();
  event->ignore();
}

}  // namespace marrowfen::gui
