#pragma once
// What the desktop tests share: one QApplication on the offscreen platform, the
// service simulator on loopback, a private configuration directory and an
// in-memory vault, message boxes answered by the test, and a loopback printer
// service answering discovery.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTest>
#include <QString>
#include <QStringList>

#include "gui/agent_session.h"
#include "gui/connected_page.h"
#include "gui/login_page.h"
#include "gui/main_window.h"
#include "gui/tray_icon.h"
#include "gui/notifications.h"
#include "service_sim.h"
#include "support/discovery_responder.h"
#include "support/test_support.h"
#include "support/vault_support.h"
#include "support/virtual_clock.h"

// Readable QString values in GoogleTest's messages.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace marrowfen::gui::testing {

// Answers the window's boxes and dialogs and remembers what it was shown.
class ScriptedPrompts : public Prompts {
 public:
  struct Box {
    std::string kind;  // "question", "critical", "warning", "dialog"
    QString title;
    QString text;
  };

  bool question(QWidget*, const QString& title, const QString& text) override;
  void critical(QWidget*, const QString& title, const QString& text) override;
  void warning(QWidget*, const QString& title, const QString& text) override;
  int exec(QDialog& dialog) override;
  bool open_url(const QUrl& url) override;

  std::vector<Box> boxes;
  std::vector<QUrl> opened;  // open_url's, each answered with `open_answer`
  bool open_answer = true;
  bool answer_yes = true;
  std::function<int(QDialog&)> on_dialog;  // rejects when empty
};

// Printer services answering discovery on loopback, as a printer does: the
// current dialect's requests only.
using ::marrowfen::testing::DiscoveryResponder;
inline constexpr DiscoveryResponder::Answers PRINTER_DIALECT = DiscoveryResponder::Answers::CurrentOnly;

// The one QApplication of the test process, on the offscreen platform.
void ensure_application();

// Waits, processing events, until `condition` holds; false on time-out.
bool wait_until(const std::function<bool()>& condition, int timeout_ms = 10000);

// The names of this process's threads that the program started and named (its
// agent, sign-in and discovery threads), as Linux keeps them: their first 15
// characters. Empty where the system does not tell.
QStringList program_threads();

class DesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  // The window over this fixture's simulator, prompts and loopback discovery.
  std::unique_ptr<MarrowfenConnectWindow> make_window();
  WindowOptions options();

  // Fills the form and clicks the button; waits until the sign-in has ended.
  void sign_in(MarrowfenConnectWindow& window, const std::string& email, const std::string& password,
               bool remember = true);
  // Adds a fault rule to the simulator (its operator API).
  void add_fault(const Json& rule);
  // Whether every fault rule has been used up (a held request has taken its rule).
  bool faults_used_up();
  // Removes the fault rules, which also ends every request they hold.
  void clear_faults();
  // How many agent-API requests with this path the simulator has seen.
  int request_count(const std::string& path);
  // Lines of the activity pane.
  static QStringList activity_lines(MarrowfenConnectWindow& window);

  ::marrowfen::testing::TempDir config_dir;
  std::unique_ptr<::marrowfen::testing::ScopedEnv> config_env;
  // The user's state directory: the default log folder lies under it.
  ::marrowfen::testing::TempDir state_dir;
  std::unique_ptr<::marrowfen::testing::ScopedEnv> state_env;
  std::unique_ptr<::marrowfen::testing::ScopedEnv> local_app_data_env;   // the same on Windows
  // The user's runtime directory: the desktop's one-per-user claim lies there,
  // so no other test process's desktop counts as already running.
  ::marrowfen::testing::TempDir runtime_dir;
  std::unique_ptr<::marrowfen::testing::ScopedEnv> runtime_env;
  // The tray's notifications, as shown, and the clock of their rules.
  std::vector<Notification> notifications;
  std::shared_ptr<::marrowfen::testing::VirtualClock> clock = std::make_shared<::marrowfen::testing::VirtualClock>();
  ::marrowfen::testing::ScopedMemoryVault vault;
  std::unique_ptr<sim::ServiceSim> service;
  std::shared_ptr<ScriptedPrompts> prompts = std::make_shared<ScriptedPrompts>();
  int discovery_port = 0;  // where discovery requests go (nothing answers unless set)
  // The system service's status snapshot as the desktop reads it (none unless
  // a test writes one), and the service manager's word on its unit (none: it
  // cannot be asked).
  ::marrowfen::testing::TempDir service_dir;
  std::filesystem::path service_snapshot = service_dir.path() / "status.json";
  void set_service_unit(std::optional<system_service::UnitState> unit);
  // Shared with the desktop's looks at the service, which run on threads of their own.
  struct ServiceUnit {
    std::mutex mutex;
    std::optional<system_service::UnitState> unit;
  };
  std::shared_ptr<ServiceUnit> service_unit = std::make_shared<ServiceUnit>();
  // Every discovery a window made; each ends once its agent thread has let go.
  std::vector<std::weak_ptr<discovery::PrinterDiscovery>> discoveries;
};

inline constexpr const char* DEMO_EMAIL = "demo@marrowfen.example";
inline constexpr const char* MULTI_EMAIL = "three@marrowfen.example";
inline constexpr const char* PASSWORD = "marrowfen-demo";

}  // namespace marrowfen::gui::testing
