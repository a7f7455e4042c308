#include "gui/tray_icon.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <QAction>
#include <QDir>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include "gui/agent_session.h"
#include "gui/desktop_support.h"
#include "gui/reason_words.h"
#include "gui/service_page.h"
#include "gui/state_icon.h"
#include "marrowfen/version.h"
#include "platform/autostart/autostart.h"
#include "platform/logfile/rotating_log.h"
#include "platform/notify/notify.h"
#include "platform/sysinfo/sysinfo.h"

namespace marrowfen::gui {
namespace {
const autostart::Application APPLICATION{DESKTOP_ID, APPLICATION_NAME, APPLICATION_COMMENT};
}  // namespace

namespace {

const QString ELLIPSIS = QString::fromUtf8("\u2026");

QSystemTrayIcon::MessageIcon message_icon(Notification::Kind kind) {
  switch (kind) {
    case Notification::Kind::warning:
      return QSystemTrayIcon::Warning;
    case Notification::Kind::critical:
      return QSystemTrayIcon::Critical;
    case Notification::Kind::information:
      break;
  }
  return QSystemTrayIcon::Information;
}

}  // namespace

QString tray_state_line(client::AgentState state, const QString& warehouse) {
  switch (state) {
    case client::AgentState::ready:
    case client::AgentState::running:
      return "Connected to " + warehouse;
    case client::AgentState::reconnecting:
      return "Reconnecting to " + warehouse + ELLIPSIS;
    case client::AgentState::failed:
      return QString::fromUtf8("Stopped \u2014 sign in again");
    case client::AgentState::stopped:
      break;
  }
  return "Not connected";
}

QString tray_tooltip(client::AgentState state, const QString& warehouse, int printer_count) {
  // Built in one step: a warehouse named like "Bay %1" stays as it is.
  const QString name = shown_text(warehouse, NOTIFICATION_TEXT_LIMIT);
  const QString printers = QString::number(printer_count) + QStringLiteral(" printer(s) found");
  switch (state) {
    case client::AgentState::ready:
    case client::AgentState::running:
      return QStringLiteral("Marrowfen Connect\n") + name + QStringLiteral("\n") + printers;
    case client::AgentState::reconnecting:
      return QStringLiteral("Marrowfen Connect\n") + tray_state_line(state, name) + QStringLiteral("\n") + printers;
    case client::AgentState::failed:
      return QStringLiteral("Marrowfen Connect\n") + tray_state_line(state, name) + QStringLiteral("\n") + name;
    case client::AgentState::stopped:
      break;
  }
  return "Marrowfen Connect\nNot connected";
}

TrayIcon::TrayIcon(QWidget* window, AgentSession* session, std::shared_ptr<Prompts> prompts, TrayOptions options)
    : QObject(window),
      _window(window),
      _session(session),
      _prompts(std::move(prompts)),
      _options(std::move(options)),
      _notifications(_options.clock, [this](const Notification& notification) { _notify(notification); }) {
  _build_tray_icon();
  connect(_session, &AgentSession::state_changed, this, &TrayIcon::update_state);
  connect(_session, &AgentSession::job_finished, this,
          [this](client::JobStatus status, const QString& detail) { _notifications.job_finished(status, detail); });
  connect(_session, &AgentSession::test_label_finished, this,
          [this](const QString& printer, client::JobStatus status, const QString& detail) {
            _notifications.test_label_finished(printer, status, detail);
          });
  connect(_session, &AgentSession::failure_reason_changed, this,
          [this] { _notifications.reason_changed(_session->failure_reason()); });
  // The session reads the printers every second and tells of a change.
  connect(_session, &AgentSession::printers_changed, this, &TrayIcon::update_tray_tooltip);
  connect(_session, &AgentSession::connected, this, &TrayIcon::update_tray_tooltip);
  connect(_session, &AgentSession::signed_out, this, &TrayIcon::update_tray_tooltip);
  connect(_session, &AgentSession::service_changed, this, &TrayIcon::update_state);
  _tray_timer = new QTimer(this);
  connect(_tray_timer, &QTimer::timeout, this, [this] { _notifications.tick(); });
  _tray_timer->start(1000);
}

void TrayIcon::_build_tray_icon() {
  _logo = load_asset(_options.resource_root, LOGO_ASSET);
  _fallback_icon = _window->style()->standardIcon(QStyle::SP_ComputerIcon);
  QIcon icon = state_icon(_logo, _fallback_icon, client::AgentState::stopped);
  _window->setWindowIcon(icon);

  QIcon tray_image = icon;
#ifdef Q_OS_MACOS
  QPixmap menubar = load_asset(_options.resource_root, MENUBAR_TEMPLATE_ASSET);
  if (!menubar.isNull()) {
    tray_image = QIcon(menubar);
    tray_image.setIsMask(true);
    _template_image = true;
  }
#endif

  _tray_icon = new QSystemTrayIcon(tray_image, _window);
  _tray_menu = new QMenu(_window);
  connect(_tray_menu, &QMenu::aboutToShow, this, &TrayIcon::refresh_tray_menu);
  _tray_icon->setContextMenu(_tray_menu);
  _tray_icon->setToolTip("Marrowfen Connect");
  _tray_icon->show();
}

QString TrayIcon::_warehouse() const {
  const auto& config = _session->config();
  return config ? QString::fromStdString(config->warehouse) : QString();
}

void TrayIcon::update_state() {
  // Beside the system service the icon shows the service's state; its
  // troubles are the administrator's, and notify nobody here.
  const auto& service = _session->service();
  const client::AgentState state = service ? service_words(*service).badge : _session->state();
  if (state != _shown_state) {
    _shown_state = state;
    QIcon icon = state_icon(_logo, _fallback_icon, state);
    _window->setWindowIcon(icon);
    // A menu-bar template image has no colours to badge: the menu's first line tells.
    if (!_template_image) _tray_icon->setIcon(icon);
  }
  update_tray_tooltip();
  if (!service) {
    _notifications.state_changed(state, _warehouse(), _session->stop_reason(), _session->failure_reason());
  }
}

void TrayIcon::_notify(const Notification& notification) {
  if (!_options.notification_markup) _options.notification_markup = notify::body_reads_markup();
  Notification shown = notification;
  shown.text = notification_body(notification.text, *_options.notification_markup);
  if (_options.show_notification) {
    _options.show_notification(shown);
    return;
  }
  _tray_icon->showMessage(shown.title, shown.text, message_icon(shown.kind));
}

void TrayIcon::refresh_tray_menu() {
  _tray_menu->clear();
  auto add_disabled = [this](const QString& text) { _tray_menu->addAction(text)->setEnabled(false); };

  if (const auto& service = _session->service()) {
    _refresh_service_menu(*service);
    return;
  }
  const auto& config = _session->config();
  // The warehouse is the service's text: shown as it stands, never as an accelerator.
  const client::AgentState state = _session->state();
  add_disabled(tray_state_line(state, config ? menu_text(config->warehouse) : QString()));
  // Why, in a few words, where a person can act on it; the window says more.
  const std::optional<client::FailureReason> reason = _session->failure_reason();
  if (reason && (state == client::AgentState::failed || !outage_reason_text(*reason).isEmpty())) {
    add_disabled(reason_title(*reason));
  }
  _tray_menu->addSeparator();
  add_disabled("Found printers");
  std::vector<discovery::Printer> printers = _session->printers();
  auto entry_text = [](const discovery::Printer& printer) {
    const std::string& details = printer.default_page_size.empty() ? printer.endpoint : printer.default_page_size;
    return menu_text(printer.name) + QString::fromUtf8(" \u2014 ") + menu_text(details);
  };
  for (const discovery::Printer& printer : printers) add_disabled(entry_text(printer));
  if (printers.empty()) {
    add_disabled("No printers found");
  } else {
    // The same printers, each a test label away.
    QMenu* test_labels = _tray_menu->addMenu("Print Test Label");
    for (const discovery::Printer& printer : printers) {
      test_labels->addAction(entry_text(printer), this, [this, printer] { _session->print_test_label(printer); });
    }
  }
  _add_common_entries();
}

void TrayIcon::_refresh_service_menu(const service::ServiceObservation& seen) {
  // Read-only: the service's printers, as it heard them; no test label and no
  // sign-out, which are the service's administrator's.
  auto add_disabled = [this](const QString& text) { _tray_menu->addAction(text)->setEnabled(false); };
  QString line = service_words(seen).tray_line;
  add_disabled(line.replace('&', QStringLiteral("&&")));
  _tray_menu->addSeparator();
  add_disabled("Printers of the system service");
  const std::size_t count = seen.snapshot ? seen.snapshot->printer_count : 0;
  if (seen.snapshot) {
    const auto& printers = seen.snapshot->printers;
    for (std::size_t i = 0; i < std::min(printers.size(), service::SNAPSHOT_PRINTERS); ++i) {
      const service::SnapshotPrinter& printer = printers[i];
      const std::string& details = printer.default_page_size.empty() ? printer.endpoint : printer.default_page_size;
      add_disabled(menu_text(printer.name) + QString::fromUtf8(" \u2014 ") + menu_text(details));
    }
  }
  if (count == 0) add_disabled("No printers found");
  _add_common_entries();
}

void TrayIcon::_add_common_entries() {
  _tray_menu->addSeparator();
  _tray_menu->addAction("Open Log Folder", this, &TrayIcon::open_log_folder);
  // Read from the autostart directory at every opening, so a change made there
  // by other means shows.
  QAction* start_at_login = _tray_menu->addAction("Start at Login");
  start_at_login->setCheckable(true);
  start_at_login->setChecked(autostart::is_enabled(APPLICATION));
  connect(start_at_login, &QAction::triggered, this, &TrayIcon::set_start_at_login);
  _tray_menu->addAction("Open Marrowfen Connect", this, &TrayIcon::open_requested);
  _tray_menu->addAction("Quit Marrowfen Connect", this, &TrayIcon::quit_requested);
}

void TrayIcon::set_start_at_login(bool enabled) {
  try {
    if (enabled) {
      autostart::enable(APPLICATION, _options.program);
    } else {
      autostart::disable(APPLICATION);
    }
  } catch (const std::exception& error) {
    _prompts->warning(_window, "Start at Login", QString::fromStdString(error.what()));
  }
}

void TrayIcon::open_log_folder() {
  // The folder may not exist yet when nothing has been logged.
  try {
    logfile::detail::ensure_log_directory(_options.log_dir);
  } catch (const std::exception&) {
  }
  const QString folder = QString::fromStdString(sysinfo::path_to_utf8(_options.log_dir));
  if (!_prompts->open_url(QUrl::fromLocalFile(folder))) {
    _prompts->warning(_window, "Open Log Folder",
                      "The log folder could not be opened. It is " + QDir::toNativeSeparators(folder) + ".");
  }
}

void TrayIcon::update_tray_tooltip() {
  const auto& service = _session->service();
  const QString tooltip = service ? service_tooltip(*service)
                                  : tray_tooltip(_session->state(), _warehouse(),
                                                 static_cast<int>(_session->printers().size()));
  // The system's icon is told only of a change.
  if (tooltip != _tray_icon->toolTip()) _tray_icon->setToolTip(tooltip);
}

}  // namespace marrowfen::gui
