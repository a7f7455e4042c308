// The connected page: its labels, the activity pane fed by the logger, the
// agent's ending, and sign-out.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <QLabel>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTest>

#include "config/config_store.h"
#include "desktop_fixture.h"
#include "support/loopback_server.h"

namespace marrowfen::gui::testing {
namespace {

// Drives the connected page of a window from the DesktopTest fixture and checks what the user
// would see: labels, activity pane, tray tooltip, status colour and the page that is open. Log
// lines wait until a timer or drain_logs moves them to the pane, so the tests drain or wait before
// they read it. Signing in starts an agent, and its end comes back as a stopped notice carrying
// the agent's number, which the page compares with its current one. The later tests hold a print
// job open across sign-out, so that an agent outlives the session that started it.
const QRegularExpression TIMED_LINE(R"(^\d\d:\d\d:\d\d  (.*)$)");

// The messages of the pane's timed lines, and the untimed lines that follow
// each (an attached failure's description) folded into it after a line feed.
QStringList pane_messages(MarrowfenConnectWindow& window) {
  QStringList messages;
  for (const QString& line : window.connected_page()->activity()->toPlainText().split('\n')) {
    QRegularExpressionMatch match = TIMED_LINE.match(line);
    // A timed "Connection stopped: boom" followed by an untimed "std::runtime_error: boom" gives
    // one entry with a line feed between them. Untimed lines before the first timed one are
    // dropped, so an empty pane, which splits into one empty string, gives an empty list.
    if (match.hasMatch()) messages.append(match.captured(1));
    else if (!messages.isEmpty()) messages.last() += "\n" + line;
  }
  return messages;
}

// --- Labels -----------------------------------------------------------------------

struct LabelCase {
  // Becomes the suffix of the test's name, so it must be unique in the suite and hold letters,
  // digits and underscores only.
  const char* name;
  const char* email;
  const char* role;
  const char* account_shown;
  const char* role_shown;
};

class ConnectedLabelTest : public DesktopTest, public ::testing::WithParamInterface<LabelCase> {};

TEST_P(ConnectedLabelTest, ShowsAccountAndRole) {
  const LabelCase& c = GetParam();
  auto window = make_window();
  ConnectedPage& page = *window->connected_page();
  page.activity()->setPlainText("old lines");
  window->session()->take_config({service->url(), "5", "Main", "7", c.email, c.role});
  EXPECT_EQ(window->pages()->currentWidget(), window->connected_page());
  EXPECT_EQ(page.connection_status()->text(), "Connected to Main");
  EXPECT_EQ(page.account_value()->text(), c.account_shown);
  EXPECT_EQ(page.role_value()->text(), c.role_shown);
  EXPECT_TRUE(page.activity()->toPlainText().isEmpty());
  EXPECT_EQ(window->tray()->tray_icon()->toolTip(), "Marrowfen Connect\nMain\n0 printer(s) found");
}

// An empty email or role gets a fallback text. In a role, the letter after an underscore is raised
// too and the underscore stays: "warehouse_manager" shows as "Warehouse_Manager".
INSTANTIATE_TEST_SUITE_P(
    Connected, ConnectedLabelTest,
    ::testing::Values(LabelCase{"signed_in_admin", "ann@example.com", "admin", "ann@example.com", "Admin"},
                      LabelCase{"paired", "", "", "Previously connected account", "Warehouse account"},
                      LabelCase{"snake_case_role", "ann@example.com", "warehouse_manager", "ann@example.com",
                                "Warehouse_Manager"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Activity pane --------------------------------------------------------------

using ActivityTest = DesktopTest;

TEST_F(ActivityTest, ShowsInfoAndAboveAsTimedLines) {
  auto window = make_window();
  ConnectedPage& page = *window->connected_page();
  log::Logger& agent_log = log::get_logger(log::LOGGER_NAME);
  log::Logger& discovery_log = log::get_logger(log::DISCOVERY_LOGGER_NAME);

  // Drained explicitly before the check, so an empty pane means the debug line was filtered out
  // and not that it is still waiting.
  agent_log.debug("Heartbeat sent; %d local printer(s) available.", 2);
  page.drain_logs();
  EXPECT_TRUE(page.activity()->toPlainText().isEmpty());

  discovery_log.info("Discovered local printer %s at %s.", "Dock A", "http://10.0.0.2:9100");
  ASSERT_TRUE(wait_until([&] { return !page.activity()->toPlainText().isEmpty(); }));  // the 150 ms timer
  // Matched against the whole text: the pattern is anchored at both ends and its dot does not
  // cross a line feed, so this also proves that the pane holds a single line.
  EXPECT_TRUE(TIMED_LINE.match(page.activity()->toPlainText()).hasMatch());
  EXPECT_EQ(pane_messages(*window), QStringList{"Discovered local printer Dock A at http://10.0.0.2:9100."});

  agent_log.warning("Marrowfen is temporarily unavailable: %s. Retrying in %d second(s).", "refused", 4);
  // Logs the message and then the exception's description on an untimed line, which pane_messages
  // folds into the same entry.
  agent_log.exception(std::runtime_error("boom"), "Connection stopped: %s", "boom");
  page.drain_logs();
  EXPECT_EQ(pane_messages(*window),
            (QStringList{"Discovered local printer Dock A at http://10.0.0.2:9100.",
                         "Marrowfen is temporarily unavailable: refused. Retrying in 4 second(s).",
                         "Connection stopped: boom\nstd::runtime_error: boom"}));
}

// A desktop left running for months: the pane keeps the newest lines only.
TEST_F(ActivityTest, KeepsTheNewestLinesOnly) {
  auto window = make_window();
  log::Logger& agent_log = log::get_logger(log::LOGGER_NAME);
  const int total = ACTIVITY_LINE_LIMIT + 1500;
  for (int i = 1; i <= total; ++i) {
    agent_log.info("Agent is running; connected to Marrowfen with %d local printer(s).", i);
    // Draining every 1000 lines makes the pane go over its limit across several batches; the drain
    // after the loop takes the rest.
    if (i % 1000 == 0) window->connected_page()->drain_logs();
  }
  window->connected_page()->drain_logs();
  const QStringList messages = pane_messages(*window);
  ASSERT_EQ(messages.size(), ACTIVITY_LINE_LIMIT);
  // Lines are numbered from 1 and 1500 more than the limit were written, so 1 to 1500 are gone and
  // the oldest one left is 1501.
  EXPECT_EQ(messages.front(), QString("Agent is running; connected to Marrowfen with %1 local printer(s).")
                                  .arg(total - ACTIVITY_LINE_LIMIT + 1));
  EXPECT_EQ(messages.back(),
            QString("Agent is running; connected to Marrowfen with %1 local printer(s).").arg(total));
}

// Names of the service shown in labels are text, never markup.
TEST_F(ActivityTest, LabelsShowOutsideTextAsPlainText) {
  auto window = make_window();
  ConnectedPage& page = *window->connected_page();
  window->session()->take_config(
      {service->url(), "5", "<b>Main</b> & Co", "7", "<i>ann</i>@example.com", "<u>admin</u>"});
  for (QLabel* label :
       {page.connection_status(), page.account_value(), page.role_value(), window->login_page()->login_status()}) {
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
  }
  EXPECT_EQ(page.connection_status()->text(), "Connected to <b>Main</b> & Co");
}

TEST_F(ActivityTest, UnauthorizedAgentStopsAndTurnsTheStatusRed) {
  add_fault({{"kind", "status"}, {"status", 401}, {"path", "/api/v1/agents/heartbeat"}});
  auto window = make_window();
  ConnectedPage& page = *window->connected_page();
  sign_in(*window, DEMO_EMAIL, PASSWORD);
  ASSERT_TRUE(wait_until([&] { return page.connection_status()->styleSheet() == STOPPED_STYLE; }));
  page.drain_logs();

  EXPECT_EQ(page.connection_status()->text(), "Connection stopped. Sign out and sign in again.");
  EXPECT_EQ(page.account_value()->text(), DEMO_EMAIL);
  QStringList messages = pane_messages(*window);
  ASSERT_GE(messages.size(), 3);
  const QString& refused = messages[messages.size() - 3];
  const QString& stopping = messages[messages.size() - 2];
  const QString& stopped = messages[messages.size() - 1];
  EXPECT_TRUE(refused.startsWith("Marrowfen request failed and cannot be retried: ")) << refused.toStdString();
  EXPECT_TRUE(refused.contains("401")) << refused.toStdString();
  EXPECT_EQ(stopping, "Stopping Marrowfen Connect.");
  QString failure_text = refused.mid(QString("Marrowfen request failed and cannot be retried: ").size());
  EXPECT_TRUE(stopped.startsWith("Connection stopped: " + failure_text + "\n")) << stopped.toStdString();
  EXPECT_TRUE(stopped.endsWith(failure_text)) << "the description follows on its own line";
  // The tray says so too, and still names the warehouse.
  window->tray()->update_tray_tooltip();
  EXPECT_EQ(window->tray()->tray_icon()->toolTip(),
            QString::fromUtf8("Marrowfen Connect\nStopped \u2014 sign in again\nDemo Warehouse"));
}

TEST_F(ActivityTest, AgentWhoseTokenIsGoneShowsAsStopped) {
  auto window = make_window();
  ConnectedPage& page = *window->connected_page();
  config::AgentConfig without_token{service->url(), "5", "Main", "7", "ann@example.com", "admin"};
  window->session()->take_config(without_token);
  window->session()->start_agent();
  page.drain_logs();
  EXPECT_EQ(page.connection_status()->styleSheet(), STOPPED_STYLE);
  EXPECT_EQ(page.connection_status()->text(), "Connection stopped. Sign out and sign in again.");
  EXPECT_EQ(window->session()->agent(), nullptr);
  QStringList messages = pane_messages(*window);
  ASSERT_EQ(messages.size(), 1);
  EXPECT_TRUE(messages[0].startsWith(QString("Connection stopped: ") + config::CREDENTIAL_MISSING + "\n"));
}

// --- Sign-out ---------------------------------------------------------------------

// A printer service on loopback that holds every PDF it receives until the
// test lets it go (at the latest when it goes away).
class HeldPrinter {
 public:
  HeldPrinter() { port = _server.port(); }
  ~HeldPrinter() { release(); }
  void release() {
    {
      std::lock_guard lock(_mutex);
      _released = true;
    }
    _let_go.notify_all();
  }
  // The printer's discovery answer.
  Json answer() const {
    return {{"type", "marrowfen_printer_discovery_response_v1"}, {"ip", "127.0.0.1"}, {"port", port},
            {"printer_name", "Held"}};
  }

  int port = 0;
  std::atomic<int> holding{0};   // PDFs that arrived
  std::atomic<int> received{0};  // PDFs answered

 private:
  std::mutex _mutex;
  std::condition_variable _let_go;
  bool _released = false;
  // Last: stops first, once the held PDFs are let go.
  ::marrowfen::testing::LoopbackServer _server{[this](httplib::Server& server) {
    server.Post("/print", [this](const httplib::Request&, httplib::Response& response) {
      ++holding;
      {
        std::unique_lock lock(_mutex);
        _let_go.wait(lock, [this] { return _released; });
      }
      ++received;
      response.set_content("printed", "text/plain");
    });
  }};
};

class SignOutTest : public DesktopTest {
 protected:
  // Signs in with `printer` the only one found, and waits until it holds the
  // first job.
  void sign_in_until_the_printer_holds_a_job(MarrowfenConnectWindow& window, const HeldPrinter& printer) {
    sign_in(window, DEMO_EMAIL, PASSWORD);
    ASSERT_TRUE(wait_until([&] {
      return window.connected_page()->activity()->toPlainText().contains("discovered 1 local printer(s)");
    }));
    service->enqueue_job("%PDF-1.4 label", {{"warehouse_id", "1"}});
    ASSERT_TRUE(wait_until([&] { return printer.holding == 1; }));
  }
};

TEST_F(SignOutTest, AnsweringNoChangesNothing) {
  auto window = make_window();
  ConnectedPage& page = *window->connected_page();
  sign_in(*window, DEMO_EMAIL, PASSWORD);
  auto runner = window->session()->agent();
  prompts->answer_yes = false;
  page.sign_out();
  EXPECT_EQ(window->pages()->currentWidget(), window->connected_page());
  EXPECT_EQ(window->session()->agent(), runner);
  EXPECT_TRUE(std::filesystem::exists(config_dir / "config.json"));
}

TEST_F(SignOutTest, RevokesAndStillSignsOutWhenTheServiceIsGone) {
  auto window = make_window();
  ConnectedPage& page = *window->connected_page();
  sign_in(*window, DEMO_EMAIL, PASSWORD);
  ASSERT_EQ(window->pages()->currentWidget(), window->connected_page());
  config::AgentConfig connected = *window->session()->config();

  page.sign_out();
  EXPECT_EQ(request_count("/api/v1/agents/logout"), 1);
  EXPECT_THROW(connected.token(), config::ConfigError);

  sign_in(*window, DEMO_EMAIL, PASSWORD);
  ASSERT_EQ(window->pages()->currentWidget(), window->connected_page());
  service->stop();
  page.sign_out();
  EXPECT_EQ(window->pages()->currentWidget(), window->login_page());
  EXPECT_FALSE(std::filesystem::exists(config_dir / "config.json"));
  EXPECT_EQ(prompts->boxes.back().kind, "question");
}

TEST_F(SignOutTest, VaultFailingWhileClearingWarnsAndStillSignsOut) {
  auto window = make_window();
  ConnectedPage& page = *window->connected_page();
  sign_in(*window, DEMO_EMAIL, PASSWORD);
  ASSERT_EQ(window->pages()->currentWidget(), window->connected_page());
  vault->set_fail(true);

  page.sign_out();

  ASSERT_EQ(prompts->boxes.size(), 2u);
  EXPECT_EQ(prompts->boxes[1].kind, "warning");
  EXPECT_EQ(prompts->boxes[1].title, "Sign Out");
  EXPECT_FALSE(prompts->boxes[1].text.isEmpty());
  EXPECT_EQ(window->pages()->currentWidget(), window->login_page());
  EXPECT_FALSE(window->session()->config().has_value());
  EXPECT_EQ(window->session()->agent(), nullptr);
}

// Sign-out stops the agent and waits for it before it revokes the token: the
// job the printer holds is reported `unknown` while the token is still taken,
// and the agent, ended by the stop, sends the window no notice.
TEST_F(SignOutTest, SignOutReportsAHeldJobUnknownBeforeRevoking) {
  HeldPrinter printer;
  DiscoveryResponder answers(printer.answer().dump(), PRINTER_DIALECT);
  discovery_port = answers.port();
  auto window = make_window();
  ConnectedPage& page = *window->connected_page();
  ASSERT_NO_FATAL_FAILURE(sign_in_until_the_printer_holds_a_job(*window, printer));
  const std::shared_ptr<client::AgentControl> first_agent = window->session()->agent();
  // What the session tells the window of jobs: the first agent's `unknown`
  // comes through its relay while sign-out waits for it, and must reach nobody.
  std::vector<client::JobStatus> told;
  QObject::connect(window->session(), &AgentSession::job_finished, window.get(),
                   [&](client::JobStatus status, const QString&) { told.push_back(status); });

  page.sign_out();
  const Json jobs = service->jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].value("state", ""), "unknown") << jobs.dump();
  std::vector<std::string> order;
  for (const Json& request : service->requests()) {
    const std::string path = request.value("path", "");
    if (path == "/api/v1/agents/logout") order.push_back("logout");
    if (path.find("/status") != std::string::npos) order.push_back(request["body"].value("status", "") + " " +
                                                                  std::to_string(request.value("status", 0)));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"printing 200", "unknown 200", "logout"}));

  sign_in(*window, DEMO_EMAIL, PASSWORD);
  ASSERT_EQ(window->pages()->currentWidget(), window->connected_page());
  ASSERT_NE(window->session()->agent(), nullptr);
  EXPECT_NE(window->session()->agent(), first_agent);
  // Ended by the stop, not by the revoked token.
  EXPECT_EQ(first_agent->status().state, client::AgentState::stopped);
  printer.release();

  QCoreApplication::processEvents();
  EXPECT_TRUE(told.empty());
  EXPECT_EQ(window->session()->state(), client::AgentState::running);
  EXPECT_EQ(page.connection_status()->styleSheet(), CONNECTED_STYLE);
  EXPECT_EQ(page.connection_status()->text(), "Connected to Demo Warehouse");
}

// A stopped notice reaches the window queued, so it may come from an agent that
// the window lets go of before it arrives (signing out, or starting another
// agent): only the current agent's own turns the status red.
enum class Then { nothing, sign_out, start_another_agent };

struct NoticeCase {
  const char* name;
  int sign_ins;  // before the notice is sent
  Then then;     // before the notice comes
  bool turns_red;
};

class StoppedNoticeTest : public DesktopTest, public ::testing::WithParamInterface<NoticeCase> {};

TEST_P(StoppedNoticeTest, OnlyTheCurrentAgentsNoticeCounts) {
  const NoticeCase& c = GetParam();
  auto window = make_window();
  ConnectedPage& page = *window->connected_page();
  for (int i = 0; i < c.sign_ins; ++i) {
    if (i > 0) page.sign_out();
    sign_in(*window, DEMO_EMAIL, PASSWORD);
    ASSERT_EQ(window->pages()->currentWidget(), window->connected_page());
  }
  // As the agent's thread sends it: queued for the GUI thread.
  client::AgentListener* current = window->session()->agent_listener();
  ASSERT_NE(current, nullptr);
  current->status_changed({client::AgentState::failed, "401 Client Error"});
  if (c.then == Then::sign_out) page.sign_out();
  if (c.then == Then::start_another_agent) window->session()->start_agent();
  const QString before = page.connection_status()->text();

  QCoreApplication::processEvents();

  EXPECT_EQ(page.connection_status()->styleSheet(), c.turns_red ? STOPPED_STYLE : CONNECTED_STYLE);
  EXPECT_EQ(page.connection_status()->text(),
            c.turns_red ? QString("Connection stopped. Sign out and sign in again.") : before);
}

INSTANTIATE_TEST_SUITE_P(
    SignOut, StoppedNoticeTest,
    ::testing::Values(NoticeCase{"current_agent", 1, Then::nothing, true},
                      NoticeCase{"current_agent_after_signing_in_again", 2, Then::nothing, true},
                      NoticeCase{"earlier_agent", 1, Then::start_another_agent, false},
                      NoticeCase{"current_agent_after_sign_out", 1, Then::sign_out, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Red, then sign-out and a new sign-in: the new agent shows as connected.
TEST_F(SignOutTest, SigningInAgainAfterAStopTurnsTheStatusGreen) {
  // Limited to one refusal, which the first agent uses up, so that the second agent's heartbeat
  // gets through.
  add_fault({{"kind", "status"}, {"status", 401}, {"count", 1}, {"path", "/api/v1/agents/heartbeat"}});
  auto window = make_window();
  ConnectedPage& page = *window->connected_page();
  sign_in(*window, DEMO_EMAIL, PASSWORD);
  ASSERT_TRUE(wait_until([&] { return page.connection_status()->styleSheet() == STOPPED_STYLE; }));

  page.sign_out();
  sign_in(*window, DEMO_EMAIL, PASSWORD);
  ASSERT_EQ(window->pages()->currentWidget(), window->connected_page());

  // Checked right after signing in: the red style of the stopped agent must not carry over.
  EXPECT_EQ(page.connection_status()->styleSheet(), CONNECTED_STYLE);
  EXPECT_EQ(page.connection_status()->text(), "Connected to Demo Warehouse");
  // The new agent's first heartbeat is taken, and the status stays as it is.
  ASSERT_TRUE(wait_until([&] {
    return page.activity()->toPlainText().contains("Connected to Marrowfen; waiting for local printer discovery.");
  }));
  EXPECT_EQ(page.connection_status()->styleSheet(), CONNECTED_STYLE);
}

// Sign-out returns once the agent it stopped has ended, so the window can go at
// once: the agent's last line is logged, its threads are gone, and the printer
// answering later changes nothing.
TEST_F(SignOutTest, SignOutEndsTheAgentBeforeItReturns) {
  HeldPrinter printer;
  DiscoveryResponder answers(printer.answer().dump(), PRINTER_DIALECT);
  discovery_port = answers.port();
  ::marrowfen::testing::LogCapture logs;

  auto window = make_window();
  ASSERT_NO_FATAL_FAILURE(sign_in_until_the_printer_holds_a_job(*window, printer));

  window->connected_page()->sign_out();  // while the printer holds the job
  EXPECT_TRUE(logs.contains("Stopping Marrowfen Connect."));
  EXPECT_TRUE(program_threads().isEmpty()) << program_threads().join(", ").toStdString();
  window.reset();      // and the window goes away too
  printer.release();

  EXPECT_EQ(request_count("/api/v1/agents/jobs/1/status"), 2);   // printing, unknown
}

// Quitting while the printer holds a PDF reports the job `unknown`, as Ctrl-C
// does for the headless agent, within the same few seconds; nothing is left
// `printing` for ever.
TEST_F(SignOutTest, QuitWhileThePrinterHoldsAJobReportsItUnknown) {
  HeldPrinter printer;
  DiscoveryResponder answers(printer.answer().dump(), PRINTER_DIALECT);
  discovery_port = answers.port();
  auto window = make_window();
  ASSERT_NO_FATAL_FAILURE(sign_in_until_the_printer_holds_a_job(*window, printer));

  const auto started = std::chrono::steady_clock::now();
  window->quit_application();
  EXPECT_LE(std::chrono::steady_clock::now() - started, std::chrono::duration<double>(AGENT_EXIT_WAIT + 1));
  const Json jobs = service->jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].value("state", ""), "unknown") << jobs.dump();
  EXPECT_EQ(printer.received.load(), 0);
  // Its last lines reach the pane (and with it the log file) before the end.
  EXPECT_TRUE(window->connected_page()->activity()->toPlainText().contains(
      "Print job 1 finished with status unknown"));
}

// A test label whose printer holds it ends with the program and with the
// account: Quit and sign-out cut its transfer short, so no thread of it is
// left behind.
TEST_F(SignOutTest, QuitAndSignOutCutAHeldTestLabelShort) {
  for (const bool quit : {true, false}) {
    SCOPED_TRACE(quit ? "quit" : "sign-out");
    HeldPrinter printer;
    DiscoveryResponder answers(printer.answer().dump(), PRINTER_DIALECT);
    discovery_port = answers.port();
    auto window = make_window();
    sign_in(*window, DEMO_EMAIL, PASSWORD);
    ASSERT_TRUE(wait_until([&] { return window->session()->printers().size() == 1; }));
    window->session()->print_test_label(window->session()->printers().front());
    ASSERT_TRUE(wait_until([&] { return printer.holding == 1; }));

    if (quit) {
      window->quit_application();
      EXPECT_EQ(window->session()->test_labels_under_way(), 0) << "Quit returned with the test label under way";
    } else {
      window->connected_page()->sign_out();
      EXPECT_TRUE(wait_until([&] { return window->session()->test_labels_under_way() == 0; }));
    }
    EXPECT_EQ(printer.received.load(), 0);
    window.reset();
  }
}

}  // namespace
}  // namespace marrowfen::gui::testing
