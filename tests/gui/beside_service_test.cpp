// The desktop beside the system service: where the service's snapshot (or the
// service manager) says that it is here, the window shows the service instead
// of signing in an agent of its own, follows the snapshot as it changes, and
// returns to signing in when the service goes; a snapshot it cannot read
// counts as none. The tray says the same.

#include <filesystem>
#include <fstream>
#include <string>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QRegularExpression>
#include <QSystemTrayIcon>
#include <QTreeWidget>

#include "desktop_fixture.h"
#include "gui/service_page.h"
#include "gui/state_icon.h"
#include "platform/sync/clock.h"
#include "service/status_snapshot.h"

namespace marrowfen::gui::testing {
namespace {

namespace fs = std::filesystem;
// The single character U+2026, not three full stops, so a text that ends in "..." does not match
// what the tests build with it.
const QString ELLIPSIS = QString::fromUtf8("\u2026");

// A complete, healthy snapshot as seen at `now`; the tests change single fields of it. Its times
// are set relative to `now`, so pass wall_time() where a window will judge their age, and a fixed
// time where the judge is given the same one.
service::StatusSnapshot running_snapshot(double now) {
  service::StatusSnapshot snapshot;
  snapshot.version = "0.3.4";
  snapshot.state = service::ServiceState::running;
  snapshot.started_at = now - 600;
  snapshot.updated_at = now - 3;
  // Three seconds old against a promise of 300: well in time. The words test moves this field back
  // 900 s to make the loop overdue.
  snapshot.last_pass_at = now - 3;
  snapshot.next_sign_within = 300;
  snapshot.server_url = "https://connect.marrowfen.example";
  snapshot.agent_id = "agent-17";
  snapshot.warehouse = "North Dock";
  snapshot.warehouse_id = "2";
  snapshot.printers = {{"Dock Label Printer", "http://10.79.0.2:8100", "4x6", "dock"},
                       {"Yard Printer", "http://10.79.0.2:8101", "A6", "yard"}};
  snapshot.printer_count = 2;
  // Oldest first, as a later outcome is appended at the end. The page turns the order round, so
  // this pair must read "succeeded", "failed" there.
  snapshot.recent_outcomes = {{now - 120, "failed", "Printer http://10.79.0.9:8100 refused the connection."},
                              {now - 60, "succeeded", "Printed 2 copies."}};
  return snapshot;
}

// Refreshes the menu before reading it, so that a call inside wait_until sees the present state on
// every try and not the text of an earlier refresh. The menu must have at least one entry.
QString first_menu_line(MarrowfenConnectWindow& window) {
  window.tray()->refresh_tray_menu();
  return window.tray()->tray_menu()->actions().first()->text();
}

// Reads one column of the top-level rows from top to bottom, so comparing the result checks the
// number and order of the rows along with their texts.
QStringList column(QTreeWidget& list, int column) {
  QStringList texts;
  for (int row = 0; row < list.topLevelItemCount(); ++row) texts << list.topLevelItem(row)->text(column);
  return texts;
}

bool shows_service(MarrowfenConnectWindow& window) {
  return window.pages()->currentWidget() == window.service_page();
}

using BesideServiceTest = DesktopTest;

TEST_F(BesideServiceTest, ShowsTheServiceInsteadOfSigningInAndFollowsItsSnapshotUntilItGoes) {
  // The file has to be there before the window is made: the checks that follow do not wait, so the
  // service page must be the window's first page.
  service::write_snapshot(service_snapshot, running_snapshot(wall_time()));
  auto window = make_window();
  ServicePage& page = *window->service_page();

  // At once, without a sign-in and without an agent of the desktop's own.
  ASSERT_TRUE(shows_service(*window));
  EXPECT_TRUE(window->session()->service_mode());
  EXPECT_FALSE(window->session()->agent());
  EXPECT_EQ(page.service_status()->text(), "Printing for North Dock through the system service");
  EXPECT_EQ(page.service_status()->styleSheet(), CONNECTED_STYLE);
  // isVisibleTo asks whether the widget would show if `page` did, so the answer does not depend on
  // the window being on the screen. Nobody has signed in here, so there is no enrolment of the
  // user's own to mention.
  EXPECT_FALSE(page.own_enrolment()->isVisibleTo(&page));
  EXPECT_EQ(page.warehouse_value()->text(), "North Dock");
  EXPECT_EQ(page.agent_value()->text(), "agent-17");
  EXPECT_EQ(page.server_value()->text(), "https://connect.marrowfen.example");
  // Written 3 s before: a slow start may see a second or two more.
  EXPECT_TRUE(QRegularExpression(R"(\(\d s ago\)$)").match(page.last_pass_value()->text()).hasMatch())
      << page.last_pass_value()->text().toStdString();
  EXPECT_EQ(column(*page.printers(), 0), QStringList({"Dock Label Printer", "Yard Printer"}));
  EXPECT_EQ(column(*page.printers(), 2), QStringList({"http://10.79.0.2:8100", "http://10.79.0.2:8101"}));
  // Newest first.
  EXPECT_EQ(column(*page.outcomes(), 1), QStringList({"succeeded", "failed"}));
  EXPECT_EQ(page.outcomes()->topLevelItem(1)->text(2), "Printer http://10.79.0.9:8100 refused the connection.");
  EXPECT_TRUE(page.management()->text().contains("service remove"));

  EXPECT_EQ(first_menu_line(*window), "System service prints for North Dock");
  EXPECT_EQ(window->tray()->tray_icon()->toolTip(),
            "Marrowfen Connect\nSystem service prints for North Dock\n2 printer(s) found");
  // No sign-out and no test label beside the service: it is the administrator's.
  QStringList entries;
  for (QAction* action : window->tray()->tray_menu()->actions()) entries << action->text();
  // A printer's entry is its name, an em dash (U+2014) and its page size.
  EXPECT_TRUE(entries.contains(QString::fromUtf8("Yard Printer \u2014 A6"))) << entries.join(" | ").toStdString();
  EXPECT_FALSE(entries.contains("Print Test Label"));

  // The service rides out an outage and has printed one more job.
  service::StatusSnapshot outage = running_snapshot(wall_time());
  outage.state = service::ServiceState::reconnecting;
  outage.printers.pop_back();
  // The count is a field of its own beside the list, so it is lowered along with the printer taken
  // out: 2 becomes 1.
  outage.printer_count = 1;
  // Five seconds old, so newer than the two from running_snapshot (120 s and 60 s): it goes to the
  // end here and must come out as the page's first row.
  outage.recent_outcomes.push_back({wall_time() - 5, "unknown", "Stopped before the printer answered."});
  service::write_snapshot(service_snapshot, outage);
  window->session()->refresh_service();
  // The result of the look may arrive later, through the event loop, hence the wait. Once the
  // status line has changed, the other widgets are read without waiting, so they have to change
  // together with it.
  ASSERT_TRUE(wait_until([&] { return page.service_status()->text().startsWith("The system service is reconnecting"); }));
  EXPECT_EQ(page.service_status()->text(), "The system service is reconnecting to North Dock" + ELLIPSIS);
  EXPECT_EQ(page.service_status()->styleSheet(), RECONNECTING_STYLE);
  EXPECT_EQ(column(*page.printers(), 0), QStringList({"Dock Label Printer"}));
  EXPECT_EQ(column(*page.outcomes(), 1), QStringList({"unknown", "succeeded", "failed"}));
  EXPECT_EQ(first_menu_line(*window), "System service reconnecting to North Dock" + ELLIPSIS);
  EXPECT_EQ(window->tray()->shown_state(), client::AgentState::reconnecting);

  // Removed: the sign-in page at the next look.
  fs::remove(service_snapshot);
  window->session()->refresh_service();
  ASSERT_TRUE(wait_until([&] { return window->pages()->currentWidget() == window->login_page(); }));
  EXPECT_FALSE(window->session()->service_mode());
  EXPECT_EQ(first_menu_line(*window), "Not connected");
  EXPECT_EQ(window->tray()->tray_icon()->toolTip(), "Marrowfen Connect\nNot connected");
}

TEST_F(BesideServiceTest, ASnapshotThatCannotBeReadCountsAsNoService) {
  struct Case {
    const char* name;
    // Gets the path and not an open stream, so that a case can also put a directory there.
    std::function<void(const fs::path&)> write;
  };
  // The cases fail at different points: JSON cut short, JSON that parses but names a state there
  // is not, a file over the size limit, and a path that cannot be read as a file.
  const Case cases[] = {
      {"not JSON", [](const fs::path& file) { std::ofstream(file) << "{\"state\": \"running\", "; }},
      {"not a snapshot", [](const fs::path& file) { std::ofstream(file) << R"({"state": "flying", "updated_at": 1})"; }},
      {"too large",
       [](const fs::path& file) {
         std::ofstream out(file);
         // The run of x alone is as long as the limit, and the 15 characters around it take the
         // file past it. The text is well-formed JSON, so the parser has nothing to object to in
         // its syntax.
         out << "{\"version\": \"" << std::string(service::SNAPSHOT_READ_LIMIT, 'x') << "\"}";
       }},
      {"no file to read (a directory)", [](const fs::path& file) { fs::create_directory(file); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all also copes with nothing being there, as on the first round, and with a directory
    // in the file's place.
    fs::remove_all(service_snapshot);
    c.write(service_snapshot);
    // A new window for every case, made after the write, so that both the look at start-up and the
    // later one meet the bad snapshot.
    auto window = make_window();
    EXPECT_EQ(window->pages()->currentWidget(), window->login_page());
    EXPECT_FALSE(window->session()->service_mode());
    // Looked at again: still none.
    window->session()->refresh_service();
    // That nothing changes cannot be waited for as a condition, so the event loop runs for a while
    // to let the look finish and any wrong change of page happen.
    QTest::qWait(200);
    EXPECT_EQ(window->pages()->currentWidget(), window->login_page());
  }
  // Once it reads as a snapshot, the service shows.
  fs::remove_all(service_snapshot);
  // Made before the snapshot is written: here a window that already offers sign-in has to move
  // over to the service page.
  auto window = make_window();
  service::write_snapshot(service_snapshot, running_snapshot(wall_time()));
  window->session()->refresh_service();
  EXPECT_TRUE(wait_until([&] { return shows_service(*window); }));
}

TEST_F(BesideServiceTest, TheServiceTakesOverFromTheUsersOwnAgentWhichResumesOnceItIsGone) {
  auto window = make_window();
  sign_in(*window, DEMO_EMAIL, PASSWORD);
  ASSERT_EQ(window->pages()->currentWidget(), window->connected_page());
  ASSERT_TRUE(window->session()->agent());
  // A weak pointer, because a shared one held here would itself keep the agent alive and
  // `expired()` below could not become true.
  const std::weak_ptr<client::AgentControl> own_agent = window->session()->agent();

  // An administrator enrols the service: the user's agent stops, its enrolment stays.
  service::write_snapshot(service_snapshot, running_snapshot(wall_time()));
  window->session()->refresh_service();
  ASSERT_TRUE(wait_until([&] { return shows_service(*window); }));
  EXPECT_FALSE(window->session()->agent());
  // The session has let go of the agent by now, but its last owner may release it a little later,
  // so its end is waited for.
  EXPECT_TRUE(wait_until([&] { return own_agent.expired(); }));
  EXPECT_TRUE(window->service_page()->own_enrolment()->isVisibleTo(window->service_page()));
  // The stored enrolment is what lets the agent resume at the end of the test without a second
  // sign-in.
  EXPECT_TRUE(fs::exists(config_dir.path() / "config.json"));

  // A desktop started now does not start the user's agent either.
  {
    // The second window lives in a block of its own and is gone before the snapshot is removed, so
    // just the first one takes up the user's enrolment again.
    auto second = make_window();
    EXPECT_TRUE(shows_service(*second));
    EXPECT_FALSE(second->session()->agent());
  }

  // The service is removed: the user's own agent runs again.
  fs::remove(service_snapshot);
  window->session()->refresh_service();
  ASSERT_TRUE(wait_until([&] { return window->pages()->currentWidget() == window->connected_page(); }));
  ASSERT_TRUE(window->session()->agent());
  // The connected page comes back before the new agent has necessarily reached the server, so the
  // tray's line is waited for separately.
  EXPECT_TRUE(wait_until([&] { return first_menu_line(*window) == "Connected to Demo Warehouse"; }));
}

TEST_F(BesideServiceTest, AServiceThatStartsWithTheSystemButDoesNotRunShowsNotRunning) {
  // No snapshot is written in this test: the service manager's word alone must bring up the
  // service page.
  set_service_unit(system_service::UnitState{true, true, false, "failed (failed)"});
  auto window = make_window();
  ServicePage& page = *window->service_page();
  ASSERT_TRUE(shows_service(*window));
  EXPECT_EQ(page.service_status()->text(), "The system service is not running: labels are not printing");
  EXPECT_EQ(page.service_status()->styleSheet(), STOPPED_STYLE);
  EXPECT_TRUE(page.detail()->text().contains("failed (failed)")) << page.detail()->text().toStdString();
  // Without a snapshot no warehouse is known, and a dash stands in its place.
  EXPECT_EQ(page.warehouse_value()->text(), QString::fromUtf8("\u2014"));
  EXPECT_TRUE(page.no_printer_text()->isVisibleTo(&page));
  EXPECT_EQ(first_menu_line(*window), "System service not running");
  EXPECT_EQ(window->tray()->shown_state(), client::AgentState::failed);

  // Disabled as well: no service here any more.
  set_service_unit(system_service::UnitState{true, false, false, "inactive (dead)"});
  // Of the flags just the second differs from the unit above, and that is enough to return the
  // window to signing in.
  window->session()->refresh_service();
  EXPECT_TRUE(wait_until([&] { return window->pages()->currentWidget() == window->login_page(); }));
}

// The words of each state of the service, for the page and the tray.
TEST(ServiceWordsTest, EachStateHasItsWordsAndBadge) {
  // service_words gets the time in the observation, so a fixed one makes the ages exact and needs
  // no window or waiting.
  const double now = 2'000'000'000.0;
  struct Case {
    const char* name;
    std::function<void(service::ServiceObservation&)> change;
    client::AgentState badge;
    QString tray_line;
    QString status;
    // Part of the detail that must appear. An empty string means that there must be no detail at
    // all.
    QString detail_has;
  };
  const QString reconnecting = "System service reconnecting to North Dock" + ELLIPSIS;
  // Each case tells how it departs from a running service. In "its loop overdue" the state still
  // says running, but the last pass is 900 s old where 300 s were promised, so the badge turns to
  // failed and the detail names 900 / 60 = 15 min.
  const Case cases[] = {
      {"running", [](service::ServiceObservation&) {}, client::AgentState::running,
       "System service prints for North Dock", "Printing for North Dock through the system service", ""},
      {"reconnecting", [](auto& seen) { seen.snapshot->state = service::ServiceState::reconnecting; },
       client::AgentState::reconnecting, reconnecting, "The system service is reconnecting to North Dock" + ELLIPSIS,
       "keeps trying"},
      {"starting",
       [](auto& seen) {
         seen.snapshot->state = service::ServiceState::starting;
         // A service that is still starting has made no pass yet, so the time is absent and must
         // not be counted as overdue.
         seen.snapshot->last_pass_at.reset();
       },
       client::AgentState::reconnecting, "System service starting" + ELLIPSIS, "The system service is starting" + ELLIPSIS,
       ""},
      {"its loop overdue", [now](auto& seen) { seen.snapshot->last_pass_at = now - 900; }, client::AgentState::failed,
       "System service not responding", "The system service is not responding", "15 min"},
      {"ended on a failure",
       [](auto& seen) {
         seen.snapshot->state = service::ServiceState::failed;
         // The failure ends in a full stop, but the expected detail goes on with "; see" right
         // after "(401)": the stop has to be dropped when the two are joined.
         seen.snapshot->failure = "Marrowfen refused the token (401).";
       },
       client::AgentState::failed, "System service stopped",
       "The system service has stopped: labels are not printing", "Marrowfen refused the token (401); see"},
      {"printing with its journal in memory only",
       [](auto& seen) {
         // Labels still print in this state, so badge, tray line and status stay those of a
         // running service, and the detail alone carries the warning.
         seen.snapshot->journal_on_disk = false;
         seen.snapshot->journal_problem = "Read-only file system";
       },
       client::AgentState::running, "System service prints for North Dock",
       "Printing for North Dock through the system service", "in memory only"},
      {"its unit stopped, a snapshot left behind",
       [](auto& seen) { seen.unit = system_service::UnitState{true, true, false, "inactive (dead)"}; },
       client::AgentState::failed, "System service not running",
       "The system service is not running: labels are not printing", "inactive (dead)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service::ServiceObservation seen;
    seen.now = now;
    // Has to be set before `change` runs, as most of the changes write through `seen.snapshot`.
    seen.snapshot = running_snapshot(now);
    c.change(seen);
    const ServiceWords words = service_words(seen);
    EXPECT_EQ(words.badge, c.badge);
    EXPECT_EQ(words.tray_line, c.tray_line);
    EXPECT_EQ(words.status, c.status);
    // Every string contains the empty one, so `contains` would pass whatever the detail said; the
    // empty case needs a check of its own.
    if (c.detail_has.isEmpty()) {
      EXPECT_TRUE(words.detail.isEmpty()) << words.detail.toStdString();
    } else {
      EXPECT_TRUE(words.detail.contains(c.detail_has)) << words.detail.toStdString();
    }
  }
}

}  // namespace
}  // namespace marrowfen::gui::testing
