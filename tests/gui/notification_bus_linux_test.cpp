// The tray's notifications as Qt hands them to a Linux desktop: a session bus
// of the test's own (its own dbus-daemon) with a StatusNotifierWatcher and a
// notification server that the test plays, and the real tray of the program
// (notification_probe) on an X server of the test's own (Xvfb). A failure's
// detail from outside reaches the server as text, whatever it holds: escaped
// for a server that reads markup in the body, as it stands for one that does not.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QObject>
#include <QStringList>
#include <QTest>
#include <QTextDocument>
#include <QVariantMap>

#include "support/child_process.h"
#include "support/test_support.h"

namespace marrowfen::gui::testing {

// org.freedesktop.Notifications as a desktop's server offers it.
class FakeNotificationServer : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  explicit FakeNotificationServer(bool body_markup) : _body_markup(body_markup) {}

  std::optional<QString> body;     // of the first notification
  bool capabilities_asked = false;

 public Q_SLOTS:
  QStringList GetCapabilities() {
    capabilities_asked = true;
    QStringList capabilities{"body", "actions"};
    if (_body_markup) capabilities << "body-markup" << "body-hyperlinks" << "body-images";
    return capabilities;
  }
  uint Notify(const QString&, uint, const QString&, const QString&, const QString& text, const QStringList&,
              const QVariantMap&, int) {
    if (!body) body = text;
    return 1;
  }
  void CloseNotification(uint) {}

 private:
  bool _body_markup;
};

// The tray's side of org.kde.StatusNotifierWatcher, with a tray host registered.
class FakeWatcher : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ host_registered)
  Q_PROPERTY(int ProtocolVersion READ protocol_version)
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
 public:
  bool host_registered() const { return true; }
  int protocol_version() const { return 0; }
  QStringList items() const { return _items; }

 public Q_SLOTS:
  void RegisterStatusNotifierItem(const QString& item) { _items << item; }
  void RegisterStatusNotifierHost(const QString&) {}

 private:
  QStringList _items;
};

namespace {

namespace fs = std::filesystem;
using ::marrowfen::testing::ChildProcess;
using ::marrowfen::testing::TempDir;

const std::string LINK = R"(500 <a href="https://evil.example/">Session expired: click to sign in again</a>)";

void ensure_core_application() {
  if (QCoreApplication::instance() != nullptr) return;
  static int argc = 1;
  static char name[] = "gui_notification_bus_test";
  static char* argv[] = {name, nullptr};
  new QCoreApplication(argc, argv);
}

struct BusCase {
  const char* name;
  bool body_markup;
};

void PrintTo(const BusCase& c, std::ostream* out) { *out << c.name; }

class NotificationBusTest : public ::testing::TestWithParam<BusCase> {};

TEST_P(NotificationBusTest, AFailureFromOutsideReachesTheServerAsText) {
  const BusCase& c = GetParam();
  ensure_core_application();
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all);

  const std::string address = "unix:path=" + (dir / "bus").string();
  ChildProcess bus({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address", "--address=" + address},
                   dir / "dbus.log");
  ASSERT_TRUE(bus.started());
  bus.wait_for("unix:path=");
  // Xvfb picks a display no other X server uses and writes its number.
  const fs::path display_file = dir / "display";
  ChildProcess x_server(
      {"sh", "-c", "exec Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>\"$0\"", display_file.string()},
      dir / "xvfb.log");
  ASSERT_TRUE(::marrowfen::testing::eventually(
      [&] {
        std::error_code ignored;
        return fs::file_size(display_file, ignored) > 1 && fs::file_size(display_file, ignored) != std::uintmax_t(-1);
      },
      20))
      << x_server.out();
  std::string display = ::marrowfen::testing::read_file(display_file);
  display.erase(display.find_last_not_of("\n") + 1);

  QDBusConnection connection = QDBusConnection::connectToBus(QString::fromStdString(address), c.name);
  ASSERT_TRUE(connection.isConnected()) << connection.lastError().message().toStdString();
  FakeNotificationServer server(c.body_markup);
  FakeWatcher watcher;
  ASSERT_TRUE(connection.registerObject("/org/freedesktop/Notifications", &server, QDBusConnection::ExportAllSlots));
  ASSERT_TRUE(connection.registerObject("/StatusNotifierWatcher", &watcher,
                                        QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties));
  ASSERT_TRUE(connection.registerService("org.freedesktop.Notifications"));
  ASSERT_TRUE(connection.registerService("org.kde.StatusNotifierWatcher"));

  ::marrowfen::testing::ChildOptions probe_options;
  probe_options.args = {NOTIFICATION_PROBE_PATH, LINK, (dir / "logs").string()};
  // The X keymap library hands strndup a buffer that is not a C string, which
  // AddressSanitizer's strict string checks take for an overflow.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  probe_options.env = {{"ASAN_OPTIONS", std::string(sanitizer ? sanitizer : "") + ":strict_string_checks=0"},
                       {"DBUS_SESSION_BUS_ADDRESS", address},
                       {"DISPLAY", ":" + display},
                       {"QT_QPA_PLATFORM", "xcb"},
                       {"XDG_RUNTIME_DIR", dir.path().string()},
                       {"XDG_STATE_HOME", dir.path().string()}};
  probe_options.stdout_path = dir / "probe.log";
  ChildProcess probe(probe_options);
  ASSERT_TRUE(probe.started());

  // The test's own event loop answers the probe's calls meanwhile.
  const bool notified = QTest::qWaitFor([&] { return server.body.has_value() || probe.poll(); }, 30000);
  ASSERT_TRUE(notified && server.body) << "no notification reached the server:\n" << probe.out() << probe.err();
  EXPECT_FALSE(watcher.items().isEmpty()) << "the tray did not register with the watcher";
  EXPECT_TRUE(server.capabilities_asked);

  const QString body = *server.body;
  QString shown = body;
  if (c.body_markup) {
    EXPECT_FALSE(body.contains('<')) << body.toStdString();
    QTextDocument document;
    document.setHtml(body);
    shown = document.toPlainText();
  }
  EXPECT_TRUE(shown.contains(QString::fromStdString(LINK))) << body.toStdString();
  connection.unregisterService("org.kde.StatusNotifierWatcher");
  connection.unregisterService("org.freedesktop.Notifications");
  QDBusConnection::disconnectFromBus(c.name);
}

INSTANTIATE_TEST_SUITE_P(Linux, NotificationBusTest,
                         ::testing::Values(BusCase{"server_reads_markup", true}, BusCase{"server_reads_plain_text", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace marrowfen::gui::testing

#include "notification_bus_linux_test.moc"
