#include "desktop_fixture.h"

#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <QApplication>
#include <QLineEdit>
#include <QCheckBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

#include "discovery/printer_discovery.h"
#include "platform/udp/udp_socket.h"

namespace marrowfen::gui::testing {

bool ScriptedPrompts::question(QWidget*, const QString& title, const QString& text) {
  boxes.push_back({"question", title, text});
  return answer_yes;
}

bool ScriptedPrompts::open_url(const QUrl& url) {
  opened.push_back(url);
  return open_answer;
}

void ScriptedPrompts::critical(QWidget*, const QString& title, const QString& text) {
  boxes.push_back({"critical", title, text});
}

void ScriptedPrompts::warning(QWidget*, const QString& title, const QString& text) {
  boxes.push_back({"warning", title, text});
}

int ScriptedPrompts::exec(QDialog& dialog) {
  boxes.push_back({"dialog", dialog.windowTitle(), {}});
  return on_dialog ? on_dialog(dialog) : int(QDialog::Rejected);
}

bool wait_until(const std::function<bool()>& condition, int timeout_ms) {
  return QTest::qWaitFor(condition, timeout_ms);
}

QStringList program_threads() {
  // Threads are listed by name under /proc (Linux); elsewhere the list is empty.
  QStringList names;
  namespace fs = std::filesystem;
  std::error_code error;
  for (fs::directory_iterator task("/proc/self/task", error), end; !error && task != end; task.increment(error)) {
    std::ifstream comm(task->path() / "comm");
    std::string name;
    // A thread that ended meanwhile has nothing to read.
    if (std::getline(comm, name) && name.rfind("marrowfen-", 0) == 0) names.append(QString::fromStdString(name));
  }
  return names;
}

void DesktopTest::SetUpTestSuite() { ensure_application(); }

void ensure_application() {
  if (QCoreApplication::instance() != nullptr) return;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "gui_desktop_test";
  static char* argv[] = {name, nullptr};
  static QApplication* application = new QApplication(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  (void)application;
}

void DesktopTest::SetUp() {
  config_env = std::make_unique<::marrowfen::testing::ScopedEnv>("MARROWFEN_CONNECT_CONFIG_DIR",
                                                                 config_dir.path().string());
  state_env = std::make_unique<::marrowfen::testing::ScopedEnv>("XDG_STATE_HOME", state_dir.path().string());
  local_app_data_env = std::make_unique<::marrowfen::testing::ScopedEnv>("LOCALAPPDATA", state_dir.path().string());
  runtime_env = std::make_unique<::marrowfen::testing::ScopedEnv>("XDG_RUNTIME_DIR", runtime_dir.path().string());
  sim::SimOptions sim_options = sim::demo_options();
  sim_options.port = 0;
  sim_options.hold_seconds = 0.3;
  sim_options.log_requests = false;
  sim_options.accounts.push_back(sim::Account{MULTI_EMAIL,
                                              PASSWORD,
                                              {{1, "Demo Warehouse", "admin"},
                                               {2, "North Dock", "warehouse_manager"},
                                               {"south-3", "South Yard", "operator"}}});
  service = std::make_unique<sim::ServiceSim>(sim_options);
  service->start();
  // Port 9 (discard) on loopback: discovery requests go nowhere unless a test
  // starts a printer service.
  discovery_port = 9;
}

void DesktopTest::TearDown() {
  // The windows are gone and their agents told to stop: every agent ends (and
  // with it its discovery), and so does every sign-in worker. A thread still
  // running now would outlive what it uses: that is a fault of the test's window.
  const bool ended = wait_until([this] {
    return std::all_of(discoveries.begin(), discoveries.end(), [](const auto& d) { return d.expired(); }) &&
           program_threads().isEmpty();
  });
  EXPECT_TRUE(ended) << "threads of the program still running: " << program_threads().join(", ").toStdString();
  if (service) service->stop();
}

WindowOptions DesktopTest::options() {
  WindowOptions window_options;
  window_options.server_url = service->url();
  window_options.prompts = prompts;
  window_options.agent_interval = 0.2;
  window_options.clock = clock;
  window_options.show_notification = [this](const Notification& shown) { notifications.push_back(shown); };
  // Shown as a balloon would show them; what a reader of markup gets has tests of its own.
  window_options.notification_markup = false;
  // Never this machine's own system service: the test's snapshot, and its word on the unit.
  window_options.observe_service = [unit = service_unit, snapshot = service_snapshot] {
    service::ServiceObservation seen = service::observe_service(snapshot, nullptr, wall_time());
    std::lock_guard lock(unit->mutex);
    seen.unit = unit->unit;
    return seen;
  };
  int port = discovery_port;
  window_options.make_discovery = [this, port] {
    discovery::DiscoveryNetwork network;
    network.broadcast_address = "127.0.0.1";
    network.discovery_port = port;
    network.listen_address = "127.0.0.1";
    network.broadcast_period = 0.2;
    network.receive_timeout = 0.05;
    auto made = std::make_shared<discovery::PrinterDiscovery>(discovery::DEFAULT_STALE_SECONDS, network);
    discoveries.push_back(made);
    return made;
  };
  return window_options;
}

void DesktopTest::set_service_unit(std::optional<system_service::UnitState> unit) {
  std::lock_guard lock(service_unit->mutex);
  service_unit->unit = std::move(unit);
}

std::unique_ptr<MarrowfenConnectWindow> DesktopTest::make_window() {
  return std::make_unique<MarrowfenConnectWindow>(options());
}

void DesktopTest::sign_in(MarrowfenConnectWindow& window, const std::string& email, const std::string& password,
                          bool remember) {
  LoginPage& page = *window.login_page();
  page.email_input()->setText(QString::fromStdString(email));
  page.password_input()->setText(QString::fromStdString(password));
  page.remember_password()->setChecked(remember);
  page.login_button()->click();
  ASSERT_TRUE(wait_until(
      [&] { return page.login_button()->isEnabled() || window.pages()->currentWidget() == window.connected_page(); }));
}

void DesktopTest::add_fault(const Json& rule) {
  httplib::Client admin("127.0.0.1", service->port());
  auto answer = admin.Post("/admin/faults", rule.dump(), "application/json");
  ASSERT_TRUE(answer) << "operator API unreachable";
  ASSERT_LT(answer->status, 300) << answer->body;
}

bool DesktopTest::faults_used_up() {
  httplib::Client admin("127.0.0.1", service->port());
  auto faults = admin.Get("/admin/faults");
  return faults && faults->body == "[]";
}

void DesktopTest::clear_faults() {
  httplib::Client admin("127.0.0.1", service->port());
  auto answer = admin.Delete("/admin/faults");
  ASSERT_TRUE(answer) << "operator API unreachable";
  ASSERT_LT(answer->status, 300) << answer->body;
}

int DesktopTest::request_count(const std::string& path) {
  httplib::Client admin("127.0.0.1", service->port());
  auto answer = admin.Get("/admin/requests");
  if (!answer) return -1;
  int count = 0;
  for (const Json& request : Json::parse(answer->body)) count += request.value("path", "") == path ? 1 : 0;
  return count;
}

QStringList DesktopTest::activity_lines(MarrowfenConnectWindow& window) {
  return window.connected_page()->activity()->toPlainText().split('\n', Qt::SkipEmptyParts);
}

}  // namespace marrowfen::gui::testing
