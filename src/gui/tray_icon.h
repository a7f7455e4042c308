#pragma once
// The tray icon and its menu: keep the program reachable while the window is
// hidden, show the connection and the printers found, open the window, quit.

#include <filesystem>
#include <memory>

#include <QObject>

#include "gui/prompts.h"

class QMenu;
class QSystemTrayIcon;
class QTimer;
class QWidget;

namespace marrowfen::gui {

class ConnectedPage;

class TrayIcon : public QObject {
  Q_OBJECT
 public:
  // Sets the window's icon, builds the tray icon and its menu (both owned by
  // `window`), shows the icon and refreshes its tooltip every second from
  // `connection`, which outlives the tray. "Start at Login" starts `program`.
  TrayIcon(QWidget* window, const ConnectedPage* connection, std::shared_ptr<Prompts> prompts,
           const std::filesystem::path& resource_root, std::filesystem::path program);

  QSystemTrayIcon* tray_icon() const { return _tray_icon; }
  QMenu* tray_menu() const { return _tray_menu; }
  QTimer* tray_timer() const { return _tray_timer; }

 public Q_SLOTS:
  void refresh_tray_menu();
  void update_tray_tooltip();
  // The menu's "Start at Login": writes or removes the user's autostart entry; a
  // failure shows in a warning box and the menu shows the entry's state next time.
  void set_start_at_login(bool enabled);

 Q_SIGNALS:
  // "Open Marrowfen Connect" and "Quit Marrowfen Connect".
  void open_requested();
  void quit_requested();

 private:
  void _build_tray_icon(const std::filesystem::path& resource_root);

  QWidget* _window;
  const ConnectedPage* _connection;
  std::shared_ptr<Prompts> _prompts;
  std::filesystem::path _program;
  QSystemTrayIcon* _tray_icon = nullptr;
  QMenu* _tray_menu = nullptr;
  QTimer* _tray_timer = nullptr;
};

}  // namespace marrowfen::gui
