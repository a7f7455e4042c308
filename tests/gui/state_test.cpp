// What the desktop tells of its agent: the tray's words, tooltip and badge and
// the connected page's header follow the agent's real state; notifications;
// the activity log's file; one desktop per user; the pane's byte bounds.

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <QAction>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSystemTrayIcon>

#include "desktop_fixture.h"
#include "gui/activity_log.h"
#include "gui/state_icon.h"
#include "gui/launch.h"
#include "gui/notifications.h"
#include "platform/logfile/rotating_log.h"
#include "support/system.h"

namespace marrowfen::gui::testing {
namespace {

namespace fs = std::filesystem;
using ::marrowfen::testing::VirtualClock;

const QString ELLIPSIS = QString::fromUtf8("\u2026");

QString first_menu_line(MarrowfenConnectWindow& window) {
  window.tray()->refresh_tray_menu();
  return window.tray()->tray_menu()->actions().first()->text();
}

// The colour at the badge's place, the icon's lower right corner.
QColor badge_colour(const QIcon& icon) {
  const QImage image = icon.pixmap(64, 64).toImage();
  return image.pixelColor(image.width() - 17, image.height() - 17);
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// --- The tray and the header follow the agent ---------------------------------

using StateTest = DesktopTest;

TEST_F(StateTest, TrayAndHeaderFollowAnOutageAndItsEnd) {
  auto window = make_window();
  ConnectedPage& page = *window->connected_page();
  sign_in(*window, DEMO_EMAIL, PASSWORD);
  ASSERT_TRUE(wait_until([&] { return page.activity()->toPlainText().contains("Connected to Marrowfen"); }));
  EXPECT_EQ(first_menu_line(*window), "Connected to Demo Warehouse");
  EXPECT_EQ(page.subtitle_label()->text(), "Your local printer bridge is running in the background.");
  const QColor running_corner = badge_colour(window->windowIcon());

  // Two answers of 503: the agent rides out an outage of about three seconds.
  add_fault({{"kind", "status"}, {"status", 503}, {"count", 2}, {"path", "/api/v1/agents/"}});
  ASSERT_TRUE(wait_until([&] { return window->session()->state() == client::AgentState::reconnecting; }));
  EXPECT_EQ(first_menu_line(*window), "Reconnecting to Demo Warehouse" + ELLIPSIS);
  window->tray()->update_tray_tooltip();
  EXPECT_EQ(window->tray()->tray_icon()->toolTip(),
            "Marrowfen Connect\nReconnecting to Demo Warehouse" + ELLIPSIS + "\n0 printer(s) found");
  EXPECT_EQ(page.connection_status()->text(), "Reconnecting to Demo Warehouse" + ELLIPSIS);
  EXPECT_EQ(page.connection_status()->styleSheet(), RECONNECTING_STYLE);
  EXPECT_NE(page.subtitle_label()->text(), "Your local printer bridge is running in the background.");
  EXPECT_EQ(badge_colour(window->windowIcon()), QColor(RECONNECTING_BADGE_COLOUR));
  EXPECT_EQ(badge_colour(window->tray()->tray_icon()->icon()), QColor(RECONNECTING_BADGE_COLOUR));

  ASSERT_TRUE(wait_until([&] { return window->session()->state() == client::AgentState::running; }, 20000));
  EXPECT_EQ(first_menu_line(*window), "Connected to Demo Warehouse");
  EXPECT_EQ(page.connection_status()->text(), "Connected to Demo Warehouse");
  EXPECT_EQ(page.connection_status()->styleSheet(), CONNECTED_STYLE);
  EXPECT_EQ(page.subtitle_label()->text(), "Your local printer bridge is running in the background.");
  EXPECT_EQ(badge_colour(window->windowIcon()), running_corner);
  // A short outage is no news.
  EXPECT_TRUE(notifications.empty());
}

TEST_F(StateTest, AnAgentStoppedOnAFailureShowsStoppedEverywhereAndNotifiesOnce) {
  add_fault({{"kind", "status"}, {"status", 401}, {"path", "/api/v1/agents/heartbeat"}});
  auto window = make_window();
  ConnectedPage& page = *window->connected_page();
  sign_in(*window, DEMO_EMAIL, PASSWORD);
  ASSERT_TRUE(wait_until([&] { return window->session()->state() == client::AgentState::failed; }));

  EXPECT_EQ(first_menu_line(*window), QString::fromUtf8("Stopped \u2014 sign in again"));
  EXPECT_EQ(page.subtitle_label()->text(),
            "Your local printer bridge has stopped: labels are not printing. Sign out and sign in again.");
  EXPECT_EQ(badge_colour(window->windowIcon()), QColor(STOPPED_BADGE_COLOUR));
  EXPECT_EQ(badge_colour(window->tray()->tray_icon()->icon()), QColor(STOPPED_BADGE_COLOUR));
  ASSERT_EQ(notifications.size(), 1u);
  EXPECT_EQ(notifications[0].kind, Notification::Kind::critical);
  EXPECT_EQ(notifications[0].title, "Marrowfen Connect stopped");
  // The reason in words a person can act on; the raw failure stays in the log.
  EXPECT_EQ(notifications[0].text,
            "Labels are not printing. Marrowfen no longer accepts this computer's sign-in (it may have been "
            "removed from the warehouse). Sign out and sign in again.");

  // Signing out: before sign-in again, the logo without a badge.
  page.sign_out();
  EXPECT_EQ(first_menu_line(*window), "Not connected");
  EXPECT_EQ(window->tray()->shown_state(), client::AgentState::stopped);
  EXPECT_EQ(notifications.size(), 1u);
}

// --- Notification rules, on a clock of the test's own -------------------------

struct NotificationFixture {
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::vector<Notification> shown;
  Notifications rules{clock, [this](const Notification& n) { shown.push_back(n); }};
  void at(double seconds) {
    clock->set(VirtualClock::START + seconds);
    rules.tick();
  }
};

TEST(DesktopNotifications, AnOutageIsAnnouncedOnceAfterTwoMinutesAndSoIsItsEnd) {
  struct Case {
    double lasting;  // seconds of the outage, ticked every second
    bool announced;
  };
  for (const Case& c : {Case{60.0, false}, Case{120.0, false}, Case{121.0, true}, Case{600.0, true}}) {
    SCOPED_TRACE(c.lasting);
    NotificationFixture f;
    f.rules.state_changed(client::AgentState::running, "Main", "");
    f.at(0);
    f.rules.state_changed(client::AgentState::reconnecting, "Main", "");
    for (double t = 1; t <= c.lasting; t += 1) f.at(t);
    f.rules.state_changed(client::AgentState::running, "Main", "");
    f.at(c.lasting + 1);
    if (!c.announced) {
      EXPECT_TRUE(f.shown.empty());
      continue;
    }
    ASSERT_EQ(f.shown.size(), 2u);
    EXPECT_EQ(f.shown[0], (Notification{Notification::Kind::warning, "Marrowfen cannot be reached",
                                        "Labels are not printing: Marrowfen has not answered for more than 2 "
                                        "minutes. Marrowfen Connect keeps trying; check this computer's network "
                                        "connection."}));
    EXPECT_EQ(f.shown[1], (Notification{Notification::Kind::information, "Connection restored",
                                        "Marrowfen Connect is connected to Main again; labels print again."}));
  }
}

TEST(DesktopNotifications, AStopDuringAnOutageTellsOnlyOfTheStop) {
  NotificationFixture f;
  f.rules.state_changed(client::AgentState::running, "Main", "");
  f.rules.state_changed(client::AgentState::reconnecting, "Main", "");
  f.at(200);
  f.rules.state_changed(client::AgentState::failed, "Main", "");
  f.at(400);
  ASSERT_EQ(f.shown.size(), 2u);
  EXPECT_EQ(f.shown[1], (Notification{Notification::Kind::critical, "Marrowfen Connect stopped",
                                      "Labels are not printing. Open Marrowfen Connect, sign out and sign in "
                                      "again."}));
}

TEST(DesktopNotifications, JobFailuresAtMostOnceAMinuteCounted) {
  NotificationFixture f;
  f.rules.state_changed(client::AgentState::running, "Main", "");
  f.rules.job_finished(client::JobStatus::succeeded, "printed");
  f.rules.job_finished(client::JobStatus::unknown, "Printer response timed out after submission");
  EXPECT_TRUE(f.shown.empty()) << "nothing for routine success";

  f.at(0);
  f.rules.job_finished(client::JobStatus::failed, "The selected local printer is unavailable.");
  ASSERT_EQ(f.shown.size(), 1u);
  EXPECT_EQ(f.shown[0], (Notification{Notification::Kind::warning, "Print job failed",
                                      "The selected local printer is unavailable. See the activity log in "
                                      "Marrowfen Connect."}));
  for (double t : {10.0, 20.0, 59.0}) {
    f.at(t);
    f.rules.job_finished(client::JobStatus::failed, "Printer answered 500");
  }
  EXPECT_EQ(f.shown.size(), 1u);
  f.at(59.5);
  EXPECT_EQ(f.shown.size(), 1u);
  f.at(60.0);
  ASSERT_EQ(f.shown.size(), 2u);
  EXPECT_EQ(f.shown[1].title, "Print jobs failed");
  EXPECT_EQ(f.shown[1].text,
            "3 print jobs failed in the last minute. The last: Printer answered 500. See the activity log in "
            "Marrowfen Connect.");
  // Quiet for a while: the next failure is told at once again.
  f.at(200);
  EXPECT_EQ(f.shown.size(), 2u);
  f.rules.job_finished(client::JobStatus::failed, "Printer answered 500");
  EXPECT_EQ(f.shown.size(), 3u);
}

// --- The activity log's file ------------------------------------------------

TEST_F(StateTest, ThePaneGoesToAnOwnerOnlyLogFileWithoutTokenOrPassword) {
  auto window = make_window();
  ConnectedPage& page = *window->connected_page();
  // In the user's state directory: `marrowfen-connect` under XDG_STATE_HOME,
  // `Marrowfen Connect\logs` under LOCALAPPDATA on Windows.
  const fs::path dir = window->log_dir();
  EXPECT_TRUE(dir == state_dir.path() / "marrowfen-connect" || dir == state_dir.path() / "Marrowfen Connect" / "logs")
      << dir;
  sign_in(*window, DEMO_EMAIL, PASSWORD);
  ASSERT_TRUE(wait_until([&] { return page.activity()->toPlainText().contains("Connected to Marrowfen"); }));
  const Json agents = service->agents();
  ASSERT_EQ(agents.size(), 1u);
  const std::string token = agents[0].value("token", "");
  ASSERT_FALSE(token.empty());
  page.sign_out();
  page.drain_logs();

  const fs::path file = dir / "marrowfen-connect.log";
  const std::string text = read_all(file);
  EXPECT_NE(text.find("Connected to Marrowfen"), std::string::npos) << text;
  EXPECT_NE(text.find("Stopping Marrowfen Connect."), std::string::npos) << text;
  EXPECT_EQ(text.find(token), std::string::npos) << "the token is in the log";
  EXPECT_EQ(text.find(PASSWORD), std::string::npos) << "the password is in the log";
  // The pane's own lines, in the pane's format.
  for (const QString& line : activity_lines(*window)) {
    EXPECT_NE(text.find(line.toStdString() + "\n"), std::string::npos) << line.toStdString();
  }
  if (::marrowfen::testing::has_posix_files()) {
    const auto mode = [](const std::filesystem::path& path) {
      return std::filesystem::status(path).permissions() & std::filesystem::perms::all;
    };
    EXPECT_EQ(mode(dir), std::filesystem::perms::owner_all);
    EXPECT_EQ(mode(file), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
}

// The file spans days: each record's line is the pane's line with the
// record's date before it; the lines of an attached failure follow as they are.
TEST_F(StateTest, TheLogFileDatesEachLine) {
  const auto today = [] {
    const std::time_t now = std::time(nullptr);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d", std::localtime(&now));
    return std::string(date);
  };
  auto window = make_window();
  ConnectedPage& page = *window->connected_page();
  log::Logger& agent_log = log::get_logger(log::LOGGER_NAME);
  const std::string day_before = today();
  agent_log.info("Connected to Marrowfen; waiting for local printer discovery.");
  agent_log.exception(std::runtime_error("boom"), "Connection stopped: %s", "boom");
  page.drain_logs();
  const std::string day_after = today();

  const QStringList pane = activity_lines(*window);
  ASSERT_EQ(pane.size(), 3);
  std::istringstream file(read_all(window->log_dir() / "marrowfen-connect.log"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    const std::string shown = pane[i].toStdString();
    EXPECT_TRUE(lines[i] == day_before + " " + shown || lines[i] == day_after + " " + shown) << lines[i];
  }
  EXPECT_EQ(lines[2], "std::runtime_error: boom");
  EXPECT_EQ(pane[2], "std::runtime_error: boom");
}

TEST_F(StateTest, ALogThatCannotBeWrittenStopsNothing) {
  WindowOptions window_options = options();
  const fs::path blocker = state_dir.path() / "not-a-folder";
  std::ofstream(blocker) << "x";
  window_options.log_dir = blocker / "logs";
  MarrowfenConnectWindow window(window_options);
  ConnectedPage& page = *window.connected_page();
  sign_in(window, DEMO_EMAIL, PASSWORD);
  ASSERT_TRUE(wait_until([&] { return page.activity()->toPlainText().contains("Connected to Marrowfen"); }));
  EXPECT_EQ(window.session()->state(), client::AgentState::running);
  window.session()->stop();
}

TEST_F(StateTest, OpenLogFolderOpensTheFolderMadeIfNeeded) {
  auto window = make_window();
  window->tray()->refresh_tray_menu();
  QAction* open = nullptr;
  for (QAction* action : window->tray()->tray_menu()->actions()) {
    if (action->text() == "Open Log Folder") open = action;
  }
  ASSERT_NE(open, nullptr);
  open->trigger();
  ASSERT_EQ(prompts->opened.size(), 1u);
  EXPECT_EQ(prompts->opened[0], QUrl::fromLocalFile(QString::fromStdString(window->log_dir().string())));
  EXPECT_TRUE(fs::is_directory(window->log_dir()));

  prompts->open_answer = false;
  open->trigger();
  ASSERT_EQ(prompts->boxes.size(), 1u);
  EXPECT_EQ(prompts->boxes[0].title, "Open Log Folder");
}

TEST(DesktopLogFile, RotatesBySizeAndKeepsTheSetBounded) {
  ::marrowfen::testing::TempDir dir;
  logfile::RotatingLog log(dir.path() / "logs", "a.log", {100, 2});
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(log.append("line " + std::to_string(i) + " of the log\n"));
  EXPECT_TRUE(fs::exists(dir / "logs" / "a.log.1"));
  EXPECT_TRUE(fs::exists(dir / "logs" / "a.log.2"));
  EXPECT_FALSE(fs::exists(dir / "logs" / "a.log.3"));
  for (const char* name : {"a.log", "a.log.1", "a.log.2"}) EXPECT_LE(fs::file_size(dir / "logs" / name), 100u);
  EXPECT_NE(read_all(dir / "logs" / "a.log").find("line 49 of the log\n"), std::string::npos);
  // One text larger than a file keeps its end.
  ASSERT_TRUE(log.append(std::string(500, 'x') + "end\n"));
  EXPECT_EQ(fs::file_size(dir / "logs" / "a.log"), 100u);
  EXPECT_TRUE(read_all(dir / "logs" / "a.log").ends_with("end\n"));
}

// --- One desktop per user -----------------------------------------------------

TEST_F(StateTest, ASecondStartBringsTheFirstWindowToTheFrontAndEnds) {
  const fs::path& runtime = runtime_dir.path();
  auto window = make_window();
  window->hide();
  auto first = claim_desktop("marrowfen-connect-test");
  ASSERT_NE(first, nullptr);
  auto second = claim_desktop("marrowfen-connect-test");
  EXPECT_EQ(second, nullptr);
  EXPECT_TRUE(wait_until([&] { return window->isVisible(); }));
  if (::marrowfen::testing::has_posix_files()) {
    const auto socket = runtime / "marrowfen-connect-test.sock";
    ASSERT_TRUE(std::filesystem::exists(socket));
    EXPECT_EQ(std::filesystem::status(socket).permissions() &
                  (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);
  }

  // Once the first has ended, the next start is the first again.
  first.reset();
  auto again = claim_desktop("marrowfen-connect-test");
  EXPECT_NE(again, nullptr);
}

// --- Byte bounds of the pane and its queue --------------------------------------

TEST(DesktopHelpers, ActivityQueueIsBoundedInBytes) {
  LogQueue queue(1000, 64 * 1024);
  for (int i = 0; i < 40; ++i) queue.put(std::string(20 * 1024, 'a' + i % 26));
  std::size_t bytes = 0;
  const std::vector<std::string> texts = queue.take_all();
  for (const std::string& text : texts) {
    EXPECT_LE(text.size(), ACTIVITY_TEXT_BYTE_LIMIT);
    bytes += text.size();
  }
  EXPECT_LE(bytes, 64u * 1024);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back()[0], 'a' + 39 % 26) << "the newest stays";
  EXPECT_TRUE(texts.back().ends_with(ACTIVITY_CUT_MARK));
}

TEST(DesktopHelpers, CutTextKeepsWholeCharacters) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  std::string text = "ab";
  for (int i = 0; i < 10; ++i) text += euro;
  const std::string mark = ACTIVITY_CUT_MARK;
  for (std::size_t extra = 0; extra < 6; ++extra) {
    const std::string cut = cut_text(text, mark.size() + 2 + extra);
    ASSERT_TRUE(cut.ends_with(mark));
    const std::string kept = cut.substr(0, cut.size() - mark.size());
    EXPECT_EQ(kept, extra < 3 ? "ab" : "ab" + euro) << extra;
  }
  EXPECT_EQ(cut_text(text, 100), text);
}

TEST_F(StateTest, ThePaneIsBoundedInCharacters) {
  auto window = make_window();
  ConnectedPage& page = *window->connected_page();
  log::Logger& agent_log = log::get_logger(log::LOGGER_NAME);
  const std::string long_line(ACTIVITY_TEXT_BYTE_LIMIT - 100, 'x');
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 40; ++i) agent_log.info("%s", long_line);
    page.drain_logs();
  }
  agent_log.info("the newest line");
  page.drain_logs();
  EXPECT_LE(page.activity()->document()->characterCount(), ACTIVITY_CHARACTER_LIMIT);
  EXPECT_TRUE(page.activity()->toPlainText().endsWith("the newest line"));
}

}  // namespace
}  // namespace marrowfen::gui::testing
