// The tray as the desktop builds it, with the platform's own tray icon, told
// of one failed job whose detail is the program's first argument: the
// notification goes wherever Qt sends it (over the session bus when a
// StatusNotifierWatcher runs there). No agent starts. Runs until ended from
// outside, or for at most 20 seconds.

#include <memory>

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include "gui/agent_session.h"
#include "gui/desktop_support.h"
#include "gui/prompts.h"
#include "gui/tray_icon.h"

using namespace marrowfen;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const QString detail = QString::fromUtf8(argv[1]);
  const std::filesystem::path log_dir = argv[2];
  QApplication app(argc, argv);

  QWidget window;
  gui::AgentSession session(client::AgentOptions{});
  gui::TrayOptions options;
  options.resource_root = gui::resource_root();
  options.log_dir = log_dir;
  new gui::TrayIcon(&window, &session, std::make_shared<gui::Prompts>(), options);

  QTimer::singleShot(100, [&] { Q_EMIT session.job_finished(client::JobStatus::failed, detail); });
  QTimer::singleShot(20000, &app, &QCoreApplication::quit);
  return app.exec();
}
