#pragma once
// The tray icon and its menu: keep the program reachable while the window is
// hidden, show the agent's real state (in words, in the tooltip and as a badge
// on the icon; the system service's where this computer prints through it)
// and the printers found, tell the user what needs them through
// notifications, open the window or the log folder, quit.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <QIcon>
#include <QObject>
#include <QPixmap>
#include <QString>

#include "client/agent_control.h"
#include "gui/notifications.h"
#include "gui/prompts.h"
#include "platform/sync/clock.h"
#include "service/service_view.h"

class QMenu;
class QSystemTrayIcon;
class QTimer;
class QWidget;

namespace marrowfen::gui {

class AgentSession;

struct TrayOptions {
  std::filesystem::path resource_root;
  // The program that the "Start at Login" entry starts.
  std::filesystem::path program;
  // The folder that "Open Log Folder" opens.
  std::filesystem::path log_dir;
  // The clock of the notification rules.
  std::shared_ptr<Clock> clock = system_clock();
  // Shows a notification, its text as it goes to the desktop; the tray icon's
  // own message when empty.
  std::function<void(const Notification&)> show_notification;
  // Whether the notifications' text is read as markup (see notify::body_reads_markup);
  // asked of the desktop at the first notification when none.
  std::optional<bool> notification_markup;
};

// The first line of the menu and the tooltip's lines for the agent's state
// (`stopped`: signed out). The tooltip's first line is always its own, so
// neither Qt nor a tray takes the tooltip for rich text; the warehouse's name
// in it is shown_text.
QString tray_state_line(client::AgentState state, const QString& warehouse);
QString tray_tooltip(client::AgentState state, const QString& warehouse, int printer_count);

class TrayIcon : public QObject {
  Q_OBJECT
 public:
  // Sets the window's icon, builds the tray icon and its menu (both owned by
  // `window`), shows the icon and follows `session` (which outlives the
  // tray): its state, its printers and its jobs.
  TrayIcon(QWidget* window, AgentSession* session, std::shared_ptr<Prompts> prompts, TrayOptions options);

  QSystemTrayIcon* tray_icon() const { return _tray_icon; }
  QMenu* tray_menu() const { return _tray_menu; }
  QTimer* tray_timer() const { return _tray_timer; }
  // The state the icon shows now.
  client::AgentState shown_state() const { return _shown_state; }

 public Q_SLOTS:
  void refresh_tray_menu();
  void update_tray_tooltip();
  // The menu's "Start at Login": writes or removes the user's autostart entry; a
  // failure shows in a warning box and the menu shows the entry's state next time.
  void set_start_at_login(bool enabled);
  // The menu's "Open Log Folder".
  void open_log_folder();
  // Follows the session's state: icon, tooltip, notifications.
  void update_state();

 Q_SIGNALS:
  // "Open Marrowfen Connect" and "Quit Marrowfen Connect".
  void open_requested();
  void quit_requested();

 private:
  void _build_tray_icon();
  // The menu beside the system service, and the entries every menu ends with.
  void _refresh_service_menu(const service::ServiceObservation& seen);
  void _add_common_entries();
  void _notify(const Notification& notification);
  QString _warehouse() const;

  QWidget* _window;
  AgentSession* _session;
  std::shared_ptr<Prompts> _prompts;
  TrayOptions _options;
  Notifications _notifications;
  QPixmap _logo;
  QIcon _fallback_icon;
  client::AgentState _shown_state = client::AgentState::stopped;
  bool _template_image = false;  // the tray shows the macOS menu-bar template
  QSystemTrayIcon* _tray_icon = nullptr;
  QMenu* _tray_menu = nullptr;
  QTimer* _tray_timer = nullptr;
};

}  // namespace marrowfen::gui
