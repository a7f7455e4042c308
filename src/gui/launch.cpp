#include "gui/launch.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QApplication>
#include <QFont>
#include <QIcon>
#include <QStringList>

#include "gui/desktop_support.h"
#include "gui/main_window.h"
#include "marrowfen/version.h"
#include "platform/interrupt/interrupt.h"
#include "platform/sysinfo/sysinfo.h"

namespace marrowfen::gui {

int launch(int argc, char** argv) { return launch(argc, argv, WindowOptions{}); }

namespace {

// Quit, as the tray's "Quit Marrowfen Connect" does it, on the GUI thread; at
// once when no window is up yet.
void quit_desktop() {
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
          if (auto* window = qobject_cast<MarrowfenConnectWindow*>(widget)) {
            window->quit_application();
            return;
          }
        }
        QCoreApplication::quit();
      },
      Qt::QueuedConnection);
}

}  // namespace

std::unique_ptr<instance::SingleInstance> claim_desktop(const std::string& name) {
  return instance::SingleInstance::claim(name, [](instance::Request request) {
    // On the claim's own thread: the program quits as through the tray's Quit
    // (the installer asks so), or the window is shown, on the GUI thread.
    if (request == instance::Request::quit) {
      quit_desktop();
      return;
    }
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [] {
          for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* window = qobject_cast<MarrowfenConnectWindow*>(widget)) window->show_window();
          }
        },
        Qt::QueuedConnection);
  });
}

void apply_ui_font() {
  const std::vector<std::string> families = sysinfo::ui_font_families();
  if (families.empty()) return;
  // Only the face changes: the size stays the system's. The fonts the pages
  // make and the style sheet's sizes start from this one.
  QFont font = QApplication::font();
  QStringList names;
  for (const std::string& family : families) names << QString::fromStdString(family);
  font.setFamilies(names);
  QApplication::setFont(font);
}

int launch(int argc, char** argv, WindowOptions options) {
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
  QGuiApplication::setDesktopFileName(DESKTOP_ID);
  QApplication::setWindowIcon(QIcon(load_asset(resource_root(), LOGO_ASSET)));
  QApplication::setQuitOnLastWindowClosed(false);
  apply_ui_font();

  // Destroyed before the application object: its thread no longer posts to it.
  std::unique_ptr<instance::SingleInstance> claim = claim_desktop();
  if (!claim) return 0;

  // A termination request (a session's logout, `kill`) or Ctrl-C in the
  // terminal quits as the tray's Quit does: the agent is stopped, a job the
  // printer holds reported `unknown`, and the program ends with status 0.
  InterruptHandling stop_signals(StopEvents::desktop, &quit_desktop);
  MarrowfenConnectWindow window(std::move(options));
  window.show();
  QApplication::exec();
  return 0;
}

void end_desktop_process(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

int run_desktop(int argc, char** argv) {
  launch(argc, argv);
  end_desktop_process(0);
}

}  // namespace marrowfen::gui
