#include "gui/launch.h"

#include <memory>

#include <QApplication>
#include <QIcon>
#include <QPixmap>

#include "gui/desktop_support.h"
#include "gui/main_window.h"
#include "platform/autostart/autostart.h"

namespace marrowfen::gui {

int launch(int argc, char** argv) {
  // QApplication keeps a reference to argc for its whole life.
  static int app_argc = 0;
  std::unique_ptr<QApplication> owned;
  if (QCoreApplication::instance() == nullptr) {
    app_argc = argc;
    owned = std::make_unique<QApplication>(app_argc, argv);
  }
  QApplication::setApplicationName("Marrowfen Connect");
  QApplication::setOrganizationName("Quenmark, Inc.");
  // Lets Wayland desktops match the window to the installed desktop entry.
  QGuiApplication::setDesktopFileName(autostart::DESKTOP_ID);
  QApplication::setWindowIcon(
      QIcon(QPixmap(QString::fromStdString(asset_path(resource_root(), LOGO_ASSET).string()))));
  QApplication::setQuitOnLastWindowClosed(false);

  MarrowfenConnectWindow window;
  window.show();
  QApplication::exec();
  return 0;
}

}  // namespace marrowfen::gui
