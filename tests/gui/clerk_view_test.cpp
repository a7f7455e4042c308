// The connected page as a clerk reads it: the printers found (live, the same
// listing as the tray's), the recent jobs with their status in a word, a
// colour and a mark, the test label from the list and the tray with its
// outcome, the reasons given for a stop and for an outage, and the page used
// through Qt's accessibility tree and the keyboard alone.

#include <httplib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <QAccessible>
#include <QAction>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

#include "client/test_label.h"
#include "desktop_fixture.h"
#include "gui/printers_view.h"
#include "gui/reason_words.h"
#include "gui/recent_jobs_view.h"
#include "gui/status_marks.h"
#include "support/loopback_server.h"

namespace marrowfen::gui::testing {
namespace {

using client::FailureReason;
using client::JobStatus;
using ::marrowfen::testing::LoopbackServer;
using ::marrowfen::testing::VirtualClock;

// A printer service on loopback: its discovery answer names `names` at its
// port, and /print answers with `status`.
class LabelPrinter {
 public:
  explicit LabelPrinter(std::vector<std::string> names = {"Dock Label Printer"}) : _names(std::move(names)) {}

  // Changes what the next `answer()` builds. A responder keeps the text it was last given, so a
  // test must also pass it a new answer.
  void set_names(std::vector<std::string> names) { _names = std::move(names); }
  // Builds the discovery answer from the names of this moment and the port the server really has,
  // so the printers it lists can be printed to.
  std::string answer() const {
    Json printers = Json::array();
    for (const std::string& name : _names) printers.push_back({{"printer_name", name}, {"default_page_size", "4x6"}});
    return Json{{"type", "marrowfen_printer_discovery_response_v1"},
                {"ip", "127.0.0.1"},
                {"port", server.port()},
                {"printers", printers}}
        .dump();
  }
  std::string endpoint() const { return server.url(); }

  // Declared before `server`, whose handler reads it, so it exists before the server starts and
  // outlives it. Atomic because a test changes it while the handler runs on a thread of the
  // server's.
  std::atomic<int> status{200};
  LoopbackServer server{[this](httplib::Server& s) {
    // The body becomes the job's detail in the window: "printed" for a status below 300, "out of
    // labels" for any other.
    s.Post("/print", [this](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      response.set_content(status < 300 ? "printed" : "out of labels", "text/plain");
    });
  }};

 private:
  std::vector<std::string> _names;
};

QStringList column(const QTreeWidget& list, int column) {
  QStringList texts;
  for (int row = 0; row < list.topLevelItemCount(); ++row) texts.append(list.topLevelItem(row)->text(column));
  return texts;
}

class ClerkViewTest : public DesktopTest {
 protected:
  // Signs in with `printer` answering discovery, and waits until the page lists `count` printers.
  void sign_in_with(MarrowfenConnectWindow& window, int count) {
    sign_in(window, DEMO_EMAIL, PASSWORD);
    // A failed ASSERT leaves just this helper, not the test that called it, so callers wrap the
    // call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(window.pages()->currentWidget(), window.connected_page());
    ASSERT_TRUE(wait_until([&] { return window.connected_page()->printers()->list()->topLevelItemCount() == count; }))
        << window.connected_page()->printers()->list()->topLevelItemCount();
  }
};

// --- Printers -----------------------------------------------------------------

TEST_F(ClerkViewTest, PrintersFollowTheDiscoveryLive) {
  ::marrowfen::testing::DiscoveryResponder answers("", PRINTER_DIALECT);
  // Set before the window is made, so that its discovery asks this responder. The responder begins
  // with an empty answer, which stands for a network without printers.
  discovery_port = answers.port();
  auto window = make_window();
  PrintersView& printers = *window->connected_page()->printers();
  sign_in(*window, DEMO_EMAIL, PASSWORD);

  // Nothing has answered: what to check, and no test label to print.
  EXPECT_TRUE(printers.list()->isHidden());
  // isHidden tells whether the widget itself was hidden, so it can be asked though the window is
  // not shown in this test.
  EXPECT_FALSE(printers.empty_text()->isHidden());
  EXPECT_EQ(printers.empty_text()->text(),
            "No printer has answered yet. Is the printer service running on this network?");
  EXPECT_FALSE(printers.test_label_button()->isEnabled());

  // In the listing's order (by name, without regard to case), as the tray lists them.
  LabelPrinter printer({"beta", "Alpha", "alpha2"});
  // The responder takes the new text while the window is running, so the list has to fill through
  // a later discovery round without any action on the page.
  answers.set_answer(printer.answer());
  ASSERT_TRUE(wait_until([&] { return printers.list()->topLevelItemCount() == 3; }));
  EXPECT_EQ(column(*printers.list(), 0), (QStringList{"Alpha", "alpha2", "beta"}));
  EXPECT_EQ(column(*printers.list(), 1), (QStringList{"Available", "Available", "Available"}));
  EXPECT_FALSE(printers.list()->topLevelItem(0)->icon(1).isNull()) << "a mark beside the word";
  EXPECT_EQ(column(*printers.list(), 2), (QStringList{"4x6", "4x6", "4x6"}));
  EXPECT_EQ(column(*printers.list(), 3).first(), QString::fromStdString(printer.endpoint()));
  // Discovery keeps asking, so the age may be a few seconds by the time it is read; either form is
  // accepted.
  EXPECT_TRUE(QRegularExpression(R"(^(just now|\d+ s ago)$)").match(column(*printers.list(), 4).first()).hasMatch())
      << column(*printers.list(), 4).first().toStdString();
  window->tray()->refresh_tray_menu();
  QStringList tray;
  for (QAction* action : window->tray()->tray_menu()->actions()) tray.append(action->text());
  // Three entries stand above the printers in the menu, so theirs are the fourth to the sixth.
  EXPECT_EQ(tray.mid(3, 3), (QStringList{QString::fromUtf8("Alpha \u2014 4x6"), QString::fromUtf8("alpha2 \u2014 4x6"),
                                         QString::fromUtf8("beta \u2014 4x6")}));
  // A printer that stops answering shows how long ago it last did, counting.
  answers.set_answer("");
  // Ages under 2 s read "just now", so a match from 2 to 99 s proves that the text has moved on
  // although no new answer came in.
  EXPECT_TRUE(wait_until([&] {
    return QRegularExpression(R"(^([2-9]|\d\d) s ago$)").match(column(*printers.list(), 4).first()).hasMatch();
  })) << column(*printers.list(), 4).first().toStdString();
  answers.set_answer(printer.answer());
  // The first printer is chosen, so the button prints at once.
  ASSERT_NE(printers.chosen(), nullptr);
  EXPECT_EQ(printers.chosen()->name, "Alpha");
  EXPECT_TRUE(printers.test_label_button()->isEnabled());

  // Another printer answers: it comes into its place; the chosen one stays chosen.
  printers.list()->setCurrentItem(printers.list()->topLevelItem(2));
  // "beta" was chosen in row 2. "Aardvark" sorts to the top and moves it to row 3, leaving
  // "alpha2" in row 2, so a choice kept by row number would now name the wrong printer.
  printer.set_names({"beta", "Alpha", "alpha2", "Aardvark"});
  answers.set_answer(printer.answer());
  ASSERT_TRUE(wait_until([&] { return printers.list()->topLevelItemCount() == 4; }));
  EXPECT_EQ(column(*printers.list(), 0).first(), "Aardvark");
  EXPECT_EQ(printers.chosen()->name, "beta");

  // One address announcing more printers than discovery takes from it: the page shows what it kept.
  std::vector<std::string> many;
  // Forty names, "Bay 100" to "Bay 139", from the address that has already announced four others.
  for (int i = 0; i < 40; ++i) many.push_back("Bay " + std::to_string(100 + i));
  printer.set_names(many);
  answers.set_answer(printer.answer());
  ASSERT_TRUE(wait_until([&] { return printers.list()->topLevelItemCount() > 4; }));
  // The session's listing and the page may differ for a moment while answers arrive, so their
  // agreement is waited for.
  EXPECT_TRUE(wait_until([&] {
    return static_cast<int>(window->session()->printers().size()) == printers.list()->topLevelItemCount();
  }));
  // The four printers already listed plus at most 32 of the new ones make 36; had all forty been
  // taken, there would be 44 rows.
  EXPECT_LE(printers.list()->topLevelItemCount(), 4 + 32);
}

TEST(PrinterAges, SayHowLongAgoAPrinterAnswered) {
  // Ages are cut down to whole units, not rounded: 59.9 s gives 59 s, and 24.9 minutes gives 24.
  // An age below zero, as when the clock was set back, counts as just now.
  const struct {
    double seconds;
    const char* text;
  } cases[] = {{-3, "just now"}, {0, "just now"}, {1.9, "just now"}, {2, "2 s ago"}, {59.9, "59 s ago"},
               {60, "1 min ago"}, {24.9 * 60, "24 min ago"}};
  for (const auto& c : cases) EXPECT_EQ(answered_ago(c.seconds), c.text) << c.seconds;
}

// --- Recent jobs ----------------------------------------------------------------

// Jobs reported from the agent's thread, more than the list keeps, in each
// status: the newest fifty, newest first, each status a word, a colour and a mark.
TEST_F(ClerkViewTest, RecentJobsKeepTheNewestAndShowEachStatus) {
  auto window = make_window();
  RecentJobsView& jobs = *window->connected_page()->recent_jobs();
  sign_in(*window, DEMO_EMAIL, PASSWORD);
  EXPECT_FALSE(jobs.empty_text()->isHidden());
  EXPECT_EQ(jobs.empty_text()->text(), NO_JOB_TEXT);
  // The listener that the agent itself reports to: the test speaks in the agent's place from here
  // on.
  client::AgentListener* agent = window->session()->agent_listener();
  ASSERT_NE(agent, nullptr);

  // Picked by `i % 3`: job 57 (remainder 0) succeeded, job 58 (1) failed and job 59 (2) is
  // unknown, while job 60 is left printing. These four are the top rows checked below.
  const JobStatus finals[] = {JobStatus::succeeded, JobStatus::failed, JobStatus::unknown};
  // Reports from a thread other than the window's, as the agent does. The lambda uses the test's
  // locals by reference, so the thread must be joined before they go.
  std::thread reporter([&] {
    for (int i = 1; i <= 60; ++i) {
      client::JobEntry entry;
      entry.job_id = std::to_string(i);
      entry.file_name = "label-" + std::to_string(i) + ".pdf";
      entry.printer = "Dock";
      entry.copies = "2";
      entry.time = clock->now();
      // `job_finished` carries no job id and ends the job received last, so each job has to be
      // finished before the next one is received.
      agent->job_received(entry);
      // The newest stays under way.
      if (i < 60) agent->job_finished(finals[i % 3], i % 3 == 1 ? "Printer answered 500 for label " + std::to_string(i) : "printed");
    }
  });
  reporter.join();
  // The join means that the reports were made, not that the window has handled them: that takes
  // the event loop, which wait_until runs. The newest job at the top shows that the last of them
  // got through.
  ASSERT_TRUE(wait_until([&] { return column(*jobs.list(), 1).value(0) == "label-60.pdf"; }));

  ASSERT_EQ(jobs.list()->topLevelItemCount(), static_cast<int>(client::RECENT_JOBS_LIMIT));
  const QStringList files = column(*jobs.list(), 1);
  EXPECT_EQ(files.first(), "label-60.pdf");
  // Sixty jobs less the fifty kept: jobs 1 to 10 have dropped out, and 11 is the oldest left.
  EXPECT_EQ(files.last(), "label-11.pdf");
  EXPECT_EQ(column(*jobs.list(), 2).first(), "Dock");
  EXPECT_EQ(column(*jobs.list(), 3).first(), "2");
  const QStringList statuses = column(*jobs.list(), 4);
  EXPECT_EQ(statuses.mid(0, 4), (QStringList{"printing", "unknown", "failed", "succeeded"}));
  for (int row = 0; row < 4; ++row) {
    const QTreeWidgetItem* item = jobs.list()->topLevelItem(row);
    // Takes the status from the row's own word, so the colour is checked against the word it
    // stands beside.
    const auto status = *client::job_status_from_text(item->text(4).toStdString());
    EXPECT_EQ(item->foreground(4).color(), job_status_colour(status)) << row;
    EXPECT_FALSE(item->icon(4).isNull()) << row;
    EXPECT_GE(contrast_ratio(job_status_colour(status), Qt::white), 4.5) << row;
  }
  // The marks differ in shape as well as in colour.
  const QImage tick = job_status_icon(JobStatus::succeeded).pixmap(16).toImage();
  const QImage cross = job_status_icon(JobStatus::failed).pixmap(16).toImage();
  // Grey drops the hue, so two marks that differed in nothing else would come out equal here.
  EXPECT_NE(tick.convertToFormat(QImage::Format_Grayscale8), cross.convertToFormat(QImage::Format_Grayscale8));

  // A failed job's detail is one click away.
  EXPECT_TRUE(jobs.detail()->isHidden());
  // Row 0 is job 60, so row 2 is job 58, the newest failed one.
  const QTreeWidgetItem* failed = jobs.list()->topLevelItem(2);
  const QRect row = jobs.list()->visualItemRect(failed);
  // Item views take mouse events on their viewport, and visualItemRect gives the row in the
  // viewport's coordinates, so the click must go there and not to the list itself.
  QTest::mouseClick(jobs.list()->viewport(), Qt::LeftButton, {}, row.center());
  EXPECT_EQ(jobs.detail()->text(),
            QString::fromUtf8("Job 58 on Dock: failed \u2014 Printer answered 500 for label 58"));
}

TEST(RecentJobTimes, TodayByTheClockOtherDaysWithTheirDate) {
  // Local time, as the expected texts are, so the result does not hang on the computer's time
  // zone.
  const QDateTime noon(QDate(2026, 12, 15), QTime(12, 0, 0));
  const double now = noon.toMSecsSinceEpoch() / 1000.0;
  // 3605 s before noon is 10:59:55 on the same day, so the time stands alone and with its seconds;
  // a full day back brings the date and leaves the seconds out.
  EXPECT_EQ(job_time_text(now - 3600 - 5, now), "10:59:55");
  EXPECT_EQ(job_time_text(now - 24 * 3600, now), "2026-12-14 12:00");
}

// --- The test label -------------------------------------------------------------

TEST_F(ClerkViewTest, TestLabelFromTheListAndTheTrayShowsItsOutcome) {
  LabelPrinter printer;
  ::marrowfen::testing::DiscoveryResponder answers(printer.answer(), PRINTER_DIALECT);
  discovery_port = answers.port();
  auto window = make_window();
  // With one printer listed it is also the chosen one, so the button is ready for the click.
  ASSERT_NO_FATAL_FAILURE(sign_in_with(*window, 1));
  PrintersView& printers = *window->connected_page()->printers();
  RecentJobsView& jobs = *window->connected_page()->recent_jobs();

  printers.test_label_button()->click();
  // At once among the jobs, `printing`, marked as a test.
  ASSERT_GE(jobs.list()->topLevelItemCount(), 1);
  // Read without waiting: the click itself must add the row, before the printer has answered.
  EXPECT_EQ(jobs.list()->topLevelItem(0)->text(1), TEST_LABEL_FILE_TEXT);
  EXPECT_TRUE(jobs.list()->topLevelItem(0)->font(1).italic());
  ASSERT_TRUE(wait_until([&] { return jobs.list()->topLevelItem(0)->text(4) == "succeeded"; }));
  EXPECT_EQ(jobs.list()->topLevelItem(0)->text(2), "Dock Label Printer");
  // The detail column holds the body that the printer answered with.
  EXPECT_EQ(jobs.list()->topLevelItem(0)->text(5), "printed");

  // Posted as a job is, with no service involved.
  const auto prints = printer.server.requests();
  // Exactly one request: a test label must not be posted a second time.
  ASSERT_EQ(prints.size(), 1u);
  // The query is form-encoded, so the spaces in the printer's name arrive as plus signs.
  EXPECT_EQ(prints[0].target, "/print?copies=1&printer_name=Dock+Label+Printer");
  const auto& file = prints[0].files.find("file")->second;
  EXPECT_EQ(file.filename, client::TEST_LABEL_FILE_NAME);
  // PDF writes a text string in parentheses, so the printer's name can be found in the file as it
  // stands, without reading it as a PDF.
  EXPECT_NE(file.content.find("(Dock Label Printer)"), std::string::npos);
  // The agent's credentials are for Marrowfen and must not go along to a printer.
  EXPECT_FALSE(prints[0].has_header("Authorization"));
  EXPECT_EQ(request_count("/api/v1/agents/jobs/1/status"), 0);
  ASSERT_FALSE(notifications.empty());
  EXPECT_EQ(notifications.back(),
            (Notification{Notification::Kind::information, "Test label printed",
                          "Dock Label Printer took the test label. If no label came out, check the printer's labels "
                          "and power."}));

  // From the tray, to a printer that refuses it.
  printer.status = 503;
  window->tray()->refresh_tray_menu();
  QMenu* test_labels = nullptr;
  // An entry without a submenu gives a null menu, so the assertion after the loop catches that as
  // well as a missing entry.
  for (QAction* action : window->tray()->tray_menu()->actions()) {
    if (action->text() == "Print Test Label") test_labels = action->menu();
  }
  ASSERT_NE(test_labels, nullptr);
  test_labels->actions().at(0)->trigger();
  // Until the second label is entered, row 0 is still the first one, which succeeded. The count
  // and the status together make sure that the new row is meant.
  ASSERT_TRUE(wait_until([&] { return jobs.list()->topLevelItemCount() == 2 && jobs.list()->topLevelItem(0)->text(4) == "failed"; }));
  EXPECT_TRUE(jobs.list()->topLevelItem(0)->text(5).contains("503")) << jobs.list()->topLevelItem(0)->text(5).toStdString();
  EXPECT_EQ(notifications.back().kind, Notification::Kind::warning);
  EXPECT_EQ(notifications.back().title, "Test label failed");
  EXPECT_TRUE(notifications.back().text.startsWith("Dock Label Printer: 503 Server Error")) << notifications.back().text.toStdString();
  // Counts test labels still being sent: it must fall back to 0 after a refusal too, not just
  // after a success.
  EXPECT_TRUE(wait_until([&] { return window->session()->test_labels_under_way() == 0; }));
  // The log tells both.
  EXPECT_TRUE(wait_until([&] {
    const QString log = window->connected_page()->activity()->toPlainText();
    return log.contains("Test label on Dock Label Printer finished with status succeeded: printed") &&
           log.contains("Test label on Dock Label Printer finished with status failed: 503");
  }));
}

// --- Reasons ------------------------------------------------------------------------

struct StopCase {
  // Also becomes the end of the test's name, where GoogleTest accepts letters, digits and
  // underscores alone.
  const char* name;
  // Passed to `add_fault`: the kind of fault, the path that it meets and, for the kind "status",
  // the HTTP status to answer with.
  Json fault;
  FailureReason reason;
  const char* tray_line;
};

// DesktopTest is already a test fixture, so the parameter comes through WithParamInterface;
// TestWithParam would bring in ::testing::Test a second time.
class StopReasonTest : public DesktopTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopReasonTest, TheStopIsExplainedByTheFailuresKind) {
  const StopCase& c = GetParam();
  // Before signing in, so that the agent's first request to the path already meets the fault.
  add_fault(c.fault);
  // The window is built by hand in this test because one of the fixture's options is changed
  // before it is made.
  WindowOptions window_options = options();
  // The first long poll at once: a fault of the poll's answer meets it there.
  window_options.agent_discovery_start_wait = 0;
  auto window = std::make_unique<MarrowfenConnectWindow>(window_options);
  ConnectedPage& page = *window->connected_page();
  sign_in(*window, DEMO_EMAIL, PASSWORD);
  ASSERT_TRUE(wait_until([&] { return window->session()->state() == client::AgentState::failed; }));

  // This line is the same for every kind of stop; what tells them apart is the reason below it and
  // the tray's second line.
  EXPECT_EQ(page.connection_status()->text(), "Connection stopped. Sign out and sign in again.");
  EXPECT_FALSE(page.reason()->isHidden());
  EXPECT_EQ(page.reason()->text(), stop_reason_text(c.reason));
  window->tray()->refresh_tray_menu();
  EXPECT_EQ(window->tray()->tray_menu()->actions().at(1)->text(), c.tray_line);
  // One notification for the stop, however many requests failed; the checks after it read entry 0,
  // so the test has to end here if there is none.
  ASSERT_EQ(notifications.size(), 1u);
  // A failure without words of its own is told after a colon with what went wrong; a known kind
  // gets its fixed explanation after a full stop.
  if (c.reason == FailureReason::other) {
    EXPECT_TRUE(notifications[0].text.startsWith("Labels are not printing: ")) << notifications[0].text.toStdString();
  } else {
    EXPECT_EQ(notifications[0].text, "Labels are not printing. " + stop_reason_text(c.reason));
  }
  // The raw failure is in the log.
  ASSERT_TRUE(wait_until([&] { return page.activity()->toPlainText().contains("Connection stopped: "); }));
}

// The statuses 401 and 403 share one reason, and 407 is the proxy's own. 409 has no words for it
// and falls to `other`. The unreadable answer is put on the job poll, the request that the test
// lets begin without delay.
INSTANTIATE_TEST_SUITE_P(
    Reasons, StopReasonTest,
    ::testing::Values(
        StopCase{"unauthorized", {{"kind", "status"}, {"status", 401}, {"path", "/api/v1/agents/heartbeat"}},
                 FailureReason::token_refused, "Sign-in no longer accepted"},
        StopCase{"forbidden", {{"kind", "status"}, {"status", 403}, {"path", "/api/v1/agents/heartbeat"}},
                 FailureReason::token_refused, "Sign-in no longer accepted"},
        StopCase{"proxy_wants_credentials", {{"kind", "status"}, {"status", 407}, {"path", "/api/v1/agents/heartbeat"}},
                 FailureReason::proxy, "Refused by the network's proxy"},
        StopCase{"answer_not_json", {{"kind", "not_json"}, {"path", "/api/v1/agents/jobs/next"}},
                 FailureReason::unreadable_answer, "Answer could not be read"},
        StopCase{"conflict", {{"kind", "status"}, {"status", 409}, {"path", "/api/v1/agents/heartbeat"}},
                 FailureReason::other, "Stopped by a failure"}),
    [](const auto& info) { return std::string(info.param.name); });

// An outage a person can act on (a certificate, a proxy) is explained on the
// page at once and in the outage's notification; any other is only waited out.
TEST_F(ClerkViewTest, AnOutageThroughACertificateOrProxyIsExplained) {
  auto window = make_window();
  ConnectedPage& page = *window->connected_page();
  sign_in(*window, DEMO_EMAIL, PASSWORD);
  client::AgentListener* agent = window->session()->agent_listener();
  ASSERT_NE(agent, nullptr);
  // The agent's own first reports are in: what follows is the test's.
  ASSERT_TRUE(wait_until(
      [&] { return page.activity()->toPlainText().contains("Connected to Marrowfen; waiting for local printer discovery."); }));

  // A failure of kind `other` is reported before the state changes, and the outage that follows
  // must show no reason.
  agent->request_failed(FailureReason::other, false);
  agent->status_changed({client::AgentState::reconnecting, ""});
  ASSERT_TRUE(wait_until([&] { return window->session()->state() == client::AgentState::reconnecting; }));
  EXPECT_TRUE(page.reason()->isHidden());

  // No new state comes with this report: the reason has to appear on a page that is already
  // reconnecting.
  agent->request_failed(FailureReason::certificate, false);
  ASSERT_TRUE(wait_until([&] { return !page.reason()->isHidden(); }));
  EXPECT_EQ(page.reason()->text(), outage_reason_text(FailureReason::certificate));
  window->tray()->refresh_tray_menu();
  EXPECT_EQ(window->tray()->tray_menu()->actions().at(1)->text(), "Certificate not trusted");

  // One second past the two minutes that the outage notice allows. The tray's tick runs on real
  // time, so moving this clock does nothing until the wait below lets a tick come.
  clock->set(clock->now() + 121);
  QTest::qWait(1100);   // the tray's tick
  ASSERT_EQ(notifications.size(), 1u);
  EXPECT_EQ(notifications[0].title, "Marrowfen cannot be reached");
  EXPECT_EQ(notifications[0].text, "Labels are not printing. " + outage_reason_text(FailureReason::certificate));

  // The connection's return alone must take the reason away; nobody reports that the certificate
  // failure is over.
  agent->status_changed({client::AgentState::running, ""});
  ASSERT_TRUE(wait_until([&] { return page.reason()->isHidden(); }));
}

// Drives the notification rules by themselves with a virtual clock. The kind `other` and no reason
// at all must give the same words.
TEST(OutageNotice, NamesAProxyAndKeepsTheUsualWordsOtherwise) {
  for (const auto& [reason, words] :
       std::vector<std::pair<std::optional<FailureReason>, QString>>{
           {FailureReason::proxy, "Labels are not printing. " + outage_reason_text(FailureReason::proxy)},
           {FailureReason::other, "Labels are not printing: Marrowfen has not answered for more than 2 minutes. "
                                  "Marrowfen Connect keeps trying; check this computer's network connection."},
           {std::nullopt, "Labels are not printing: Marrowfen has not answered for more than 2 minutes. Marrowfen "
                          "Connect keeps trying; check this computer's network connection."}}) {
    // A new clock and new rules for each reason, so that a notice already shown for one outage
    // cannot affect the next.
    auto clock = std::make_shared<VirtualClock>();
    std::vector<Notification> shown;
    Notifications rules(clock, [&](const Notification& n) { shown.push_back(n); });
    // Running first, so that the next call is a connection lost. Both calls happen at the same
    // instant, and 121 s later the outage is past two minutes.
    rules.state_changed(client::AgentState::running, "Main", "");
    rules.state_changed(client::AgentState::reconnecting, "Main", "", reason);
    clock->set(clock->now() + 121);
    // Moving the clock shows nothing by itself; the rules look at it when they are ticked.
    rules.tick();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, words);
  }
}

// --- Accessibility and the keyboard -----------------------------------------------

// Every interface below `root` in Qt's accessibility tree.
void collect(QAccessibleInterface* root, std::vector<QAccessibleInterface*>& all) {
  // Qt may answer null, both for the first query and for a child, and such a branch is left out.
  if (root == nullptr) return;
  all.push_back(root);
  for (int i = 0; i < root->childCount(); ++i) collect(root->child(i), all);
}

TEST_F(ClerkViewTest, ThePageIsNamedForAssistiveTechnologyAndWorksByKeyboard) {
  LabelPrinter printer;
  ::marrowfen::testing::DiscoveryResponder answers(printer.answer(), PRINTER_DIALECT);
  discovery_port = answers.port();
  auto window = make_window();
  // This test needs the window shown: keyboard focus, the `invisible` state and isVisible in the
  // walk below all depend on it.
  window->show();
  ConnectedPage& page = *window->connected_page();
  ASSERT_NO_FATAL_FAILURE(sign_in_with(*window, 1));
  // Opens the log, which would otherwise be hidden and drop out of both the names and the Tab
  // order.
  page.show_details(true);

  // Enter on the printers prints a test label.
  page.printers()->list()->setFocus();
  QTest::keyClick(page.printers()->list(), Qt::Key_Return);
  ASSERT_TRUE(wait_until([&] { return printer.server.requests().size() == 1; }));
  // The request reaches the printer before the outcome reaches the window, so the label's end is
  // waited for separately.
  ASSERT_TRUE(wait_until([&] { return window->session()->test_labels_under_way() == 0; }));
  // Choosing the job brings up its detail, which is one of the stops expected in the Tab order.
  page.recent_jobs()->list()->setCurrentItem(page.recent_jobs()->list()->topLevelItem(0));

  std::vector<QAccessibleInterface*> all;
  collect(QAccessible::queryAccessibleInterface(&page), all);
  // The roles that a person operates or reads through; labels and frames are passed over, as they
  // need no name of their own.
  const std::vector<QAccessible::Role> named_roles = {QAccessible::PushButton, QAccessible::CheckBox,
                                                      QAccessible::Tree,       QAccessible::List,
                                                      QAccessible::EditableText, QAccessible::ButtonMenu,
                                                      QAccessible::ButtonDropDown, QAccessible::ComboBox};
  QStringList names;
  int controls = 0;
  for (QAccessibleInterface* item : all) {
    if (std::find(named_roles.begin(), named_roles.end(), item->role()) == named_roles.end()) continue;
    // Hidden controls stay in the tree with this state set, and a screen reader does not offer
    // them.
    if (item->state().invisible) continue;
    ++controls;
    const QString name = item->text(QAccessible::Name);
    // The message names the widget's class, as a control without a name could not be told from the
    // others; interfaces without an object behind them give "?".
    EXPECT_FALSE(name.trimmed().isEmpty())
        << "role " << item->role() << " of " << (item->object() ? item->object()->metaObject()->className() : "?");
    names.append(name);
  }
  for (const char* expected : {"Sign Out", "Printers", "Print Test Label", "Recent jobs", "Details", "Activity log"}) {
    EXPECT_TRUE(names.contains(expected)) << expected << " in " << names.join(", ").toStdString();
  }
  // The six names looked for above, at least: this also fails if the walk found hardly anything to
  // check.
  EXPECT_GE(controls, 6);

  // Tab goes as a person reads: Details and Sign Out, the printers, their
  // button, the jobs and the chosen one's detail, the log.
  QWidget* focus = page.details_button();
  std::vector<QWidget*> order;
  // Seven stops, beginning with Details itself. The inner loop takes at least one step and goes on
  // past widgets that Tab skips or that are hidden. Qt's focus chain is a ring, so it ends at the
  // latest when it is back at a widget that qualifies.
  for (int i = 0; i < 7; ++i) {
    order.push_back(focus);
    do focus = focus->nextInFocusChain();
    while (!(focus->focusPolicy() & Qt::TabFocus) || !focus->isVisible());
  }
  EXPECT_EQ(order, (std::vector<QWidget*>{page.details_button(), page.sign_out_button(), page.printers()->list(),
                                          page.printers()->test_label_button(), page.recent_jobs()->list(),
                                          page.recent_jobs()->detail(), page.activity()}));

  // Space on Details folds the log away.
  QTest::keyClick(page.details_button(), Qt::Key_Space);
  // Space works the button as a click does, so the check mark goes and the log's card is hidden
  // with it.
  EXPECT_FALSE(page.details_button()->isChecked());
  EXPECT_TRUE(page.activity_card()->isHidden());
}

// The words the page colours, on the card's white: 4.5 to 1 at least (WCAG AA).
TEST(PageContrast, EveryColouredWordReadsOnItsCard) {
  const QColor card(Qt::white);
  // Slightly darker than white, so dark words have less contrast here than on the card, and a
  // colour that just passes there may fail on this one.
  const QColor page("#fbf8ef");
  for (const char* style : {CONNECTED_STYLE, STOPPED_STYLE, RECONNECTING_STYLE}) {
    // Takes the first colour out of a style sheet: the text after the first '#', its first six
    // characters, and the '#' put back, so "color: #123456;" gives "#123456". A style without a
    // '#' leaves a bare "#", which is not valid and stops the test.
    const QColor colour(QString(style).section('#', 1).left(6).prepend('#'));
    ASSERT_TRUE(colour.isValid()) << style;
    EXPECT_GE(contrast_ratio(colour, card), 4.5) << style;
    EXPECT_GE(contrast_ratio(colour, page), 4.5) << style;
  }
  // All four statuses, including `printing`, have their words on the white card of the jobs list.
  for (JobStatus status : {JobStatus::printing, JobStatus::succeeded, JobStatus::failed, JobStatus::unknown}) {
    EXPECT_GE(contrast_ratio(job_status_colour(status), card), 4.5) << client::job_status_text(status);
  }
  // The lists' chosen row: dark text on amber.
  EXPECT_GE(contrast_ratio(QColor("#111923"), QColor("#f3bc25")), 4.5);
  // Checks the measure itself at its upper end: white over black is (1 + 0.05) / (0 + 0.05) = 21.
  EXPECT_NEAR(contrast_ratio(Qt::black, Qt::white), 21.0, 0.01);
  // This grey falls just short of 4.5, so a measure slightly too generous would show here, right
  // where the limit used above lies.
  EXPECT_NEAR(contrast_ratio(QColor("#777777"), Qt::white), 4.48, 0.01);
}

}  // namespace
}  // namespace marrowfen::gui::testing
