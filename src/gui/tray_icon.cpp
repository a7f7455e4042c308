#include "gui/tray_icon.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include "gui/connected_page.h"
#include "gui/desktop_support.h"
#include "marrowfen/version.h"
#include "platform/autostart/autostart.h"

namespace marrowfen::gui {
namespace {
const autostart::Application APPLICATION{DESKTOP_ID, APPLICATION_NAME, APPLICATION_COMMENT};
}  // namespace

TrayIcon::TrayIcon(QWidget* window, const ConnectedPage* connection, std::shared_ptr<Prompts> prompts,
                   const std::filesystem::path& resource_root, std::filesystem::path program)
    : QObject(window),
      _window(window),
      _connection(connection),
      _prompts(std::move(prompts)),
      _program(std::move(program)) {
  _build_tray_icon(resource_root);
  _tray_timer = new QTimer(this);
  connect(_tray_timer, &QTimer::timeout, this, &TrayIcon::update_tray_tooltip);
  _tray_timer->start(1000);
}

void TrayIcon::_build_tray_icon(const std::filesystem::path& resource_root) {
  QPixmap logo = load_asset(resource_root, LOGO_ASSET);
  QIcon icon = logo.isNull() ? _window->style()->standardIcon(QStyle::SP_ComputerIcon) : QIcon(logo);
  _window->setWindowIcon(icon);

  QIcon tray_image = icon;
#ifdef Q_OS_MACOS
  QPixmap menubar = load_asset(resource_root, MENUBAR_TEMPLATE_ASSET);
  if (!menubar.isNull()) {
    tray_image = QIcon(menubar);
    tray_image.setIsMask(true);
  }
#endif

  _tray_icon = new QSystemTrayIcon(tray_image, _window);
  _tray_menu = new QMenu(_window);
  connect(_tray_menu, &QMenu::aboutToShow, this, &TrayIcon::refresh_tray_menu);
  _tray_icon->setContextMenu(_tray_menu);
  _tray_icon->setToolTip("Marrowfen Connect");
  _tray_icon->show();
}

void TrayIcon::refresh_tray_menu() {
  _tray_menu->clear();
  auto add_disabled = [this](const QString& text) { _tray_menu->addAction(text)->setEnabled(false); };

  const auto& config = _connection->config();
  add_disabled(config ? menu_text("Connected to " + config->warehouse) : QString("Not connected"));
  _tray_menu->addSeparator();
  add_disabled("Found printers");
  std::vector<discovery::Printer> printers = _connection->printers();
  for (const discovery::Printer& printer : printers) {
    const std::string& details = printer.default_page_size.empty() ? printer.endpoint : printer.default_page_size;
    add_disabled(menu_text(printer.name) + QString::fromUtf8(" \u2014 ") + menu_text(details));
  }
  if (printers.empty()) add_disabled("No printers found");
  _tray_menu->addSeparator();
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
      autostart::enable(APPLICATION, _program);
    } else {
      autostart::disable(APPLICATION);
    }
  } catch (const std::exception& error) {
    _prompts->warning(_window, "Start at Login", QString::fromStdString(error.what()));
  }
}

void TrayIcon::update_tray_tooltip() {
  if (const auto& config = _connection->config()) {
    // Built in one step: a warehouse named like "Bay %1" stays as it is.
    _tray_icon->setToolTip(QStringLiteral("Marrowfen Connect\n") + QString::fromStdString(config->warehouse) +
                           QStringLiteral("\n") + QString::number(_connection->printers().size()) +
                           QStringLiteral(" printer(s) found"));
  } else {
    _tray_icon->setToolTip("Marrowfen Connect\nNot connected");
  }
}

}  // namespace marrowfen::gui
