// The window as a whole: the start-up decision, closing and quitting, the
// header logo, the tray before sign-in, and the helpers without a window.

#include <chrono>
#include <filesystem>
#include <thread>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTimer>

#include "auth/sign_in.h"
#include "config/config_store.h"
#include "desktop_fixture.h"
#include "gui/launch.h"
#include "marrowfen/version.h"
#include "support/child_process.h"
#include "support/process.h"

namespace marrowfen::gui::testing {
namespace {

using ::marrowfen::testing::ScopedEnv;
using ::marrowfen::testing::write_file;

// Two entries are equal when both text and enabled state match, so a test can compare a whole menu
// as one vector.
struct MenuEntry {
  QString text;
  bool enabled;
  bool operator==(const MenuEntry&) const = default;
};

// Refreshing first gives the menu for the window's present state. The refresh rebuilds the menu,
// so a test that needs a QAction or a submenu fetches it after this call, not before.
std::vector<MenuEntry> menu_entries(MarrowfenConnectWindow& window) {
  window.tray()->refresh_tray_menu();
  std::vector<MenuEntry> entries;
  for (QAction* action : window.tray()->tray_menu()->actions()) {
    // A separator has no useful text, so it is recorded as "---" and keeps its place: positions in
    // the result equal positions in tray_menu()->actions().
    entries.push_back({action->isSeparator() ? QString("---") : action->text(), action->isEnabled()});
  }
  return entries;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MenuEntry. A failed comparison then reads "Found printers" (disabled) rather than raw bytes.
void PrintTo(const MenuEntry& entry, std::ostream* out) {
  *out << '"' << entry.text.toStdString() << '"' << (entry.enabled ? "" : " (disabled)");
}

// --- Start-up decision --------------------------------------------------------

enum class Stored { nothing, signed_in, token_gone, not_json, lacks_agent_id };

// The name becomes the suffix of the generated test's name, so it must be unique and made of
// letters, digits and underscores. The last field is the expected outcome, not an input.
struct StartupCase {
  const char* name;
  Stored stored;
  bool connected;
};

class StartupTest : public DesktopTest, public ::testing::WithParamInterface<StartupCase> {};

// Apart from the empty case, every case begins with a complete sign-in and then spoils at most one
// thing, so a refusal can be traced to that one thing.
TEST_P(StartupTest, OpensThePageTheStoredConfigurationAllows) {
  const StartupCase& c = GetParam();
  if (c.stored != Stored::nothing) {
    // This sign-in has to leave both the configuration and the token stored: the signed_in case
    // adds nothing to it and still expects the connected page.
    config::AgentConfig signed_in = auth::login_with_password({service->url(), DEMO_EMAIL, PASSWORD, "", "", nullptr});
    // The key is taken from the configuration just stored, so the entry removed is the one this
    // sign-in made, while config.json stays intact.
    if (c.stored == Stored::token_gone) vault->remove(config::SERVICE_NAME, signed_in.credential_key());
    if (c.stored == Stored::not_json) write_file(config_dir / "config.json", "{not json");
    // This text is valid JSON and has a server address, so it gets past parsing and is refused for
    // the absent id alone, unlike the not_json case.
    if (c.stored == Stored::lacks_agent_id)
      write_file(config_dir / "config.json", R"({"server_url": ")" + service->url() + R"("})");
  }

  auto window = make_window();

  if (c.connected) {
    EXPECT_EQ(window->pages()->currentWidget(), window->connected_page());
    EXPECT_EQ(window->connected_page()->connection_status()->text(), "Connected to Demo Warehouse");
    ASSERT_NE(window->session()->agent(), nullptr);
    // The agent's line reaches the activity text some time after the window is up, so it is waited
    // for, while the page and status above must be right at once.
    EXPECT_TRUE(wait_until([&] {
      return window->connected_page()->activity()->toPlainText().contains(
          "Connected to Marrowfen; waiting for local printer discovery.");
    }));
  } else {
    EXPECT_EQ(window->pages()->currentWidget(), window->login_page());
    EXPECT_EQ(window->session()->agent(), nullptr);
    // A configuration that was refused is not kept in the session either, even where config.json
    // is still readable, as when the token is gone.
    EXPECT_FALSE(window->session()->config().has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Window, StartupTest,
    ::testing::Values(StartupCase{"nothing_stored", Stored::nothing, false},
                      StartupCase{"config_and_token", Stored::signed_in, true},
                      StartupCase{"token_missing_from_vault", Stored::token_gone, false},
                      StartupCase{"config_not_json", Stored::not_json, false},
                      StartupCase{"config_without_agent_id", Stored::lacks_agent_id, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Window, header and tray --------------------------------------------------

using WindowTest = DesktopTest;

TEST_F(WindowTest, BuildsTheFrameWithItsThemeAndHeader) {
  auto window = make_window();
  EXPECT_EQ(window->windowTitle(), "Marrowfen Connect");
  EXPECT_EQ(window->minimumSize(), QSize(740, 540));
  EXPECT_EQ(window->size(), QSize(880, 640));
  EXPECT_TRUE(window->styleSheet().startsWith("QMainWindow, QWidget#pageBody { background: #fbf8ef; }"));
  // Both selectors are equally specific, and in a Qt style sheet the later of two such rules wins.
  // The disabled rule must come second, or a disabled default button would still look active.
  EXPECT_LT(window->styleSheet().indexOf("QPushButton:default"), window->styleSheet().indexOf("QPushButton:disabled"));
  EXPECT_EQ(window->login_page()->objectName(), "pageBody");
  EXPECT_EQ(window->pages()->indexOf(window->login_page()), 0);
  EXPECT_EQ(window->pages()->indexOf(window->connected_page()), 1);
  ASSERT_NE(window->login_page()->logo_label()->pixmap().toImage().isNull(), true);
  // The height is fixed at 78 and the width merely bounded, so a logo narrower than it is tall
  // passes and a wider one fails.
  EXPECT_LE(window->login_page()->logo_label()->pixmap().width(), 78);
  EXPECT_EQ(window->login_page()->logo_label()->pixmap().height(), 78);
  EXPECT_EQ(window->connected_page()->version_value()->text(), VERSION);
  EXPECT_FALSE(window->windowIcon().isNull());
}

TEST_F(WindowTest, WithoutTheLogoTheHeaderKeepsItsSpaceAndTheIconFallsBack) {
  ::marrowfen::testing::TempDir empty_root;
  // The window is built directly from changed options here, with an empty directory as resource
  // root, so there is no logo file to load.
  WindowOptions window_options = options();
  window_options.resource_root = empty_root.path();
  MarrowfenConnectWindow window(window_options);
  EXPECT_TRUE(window.login_page()->logo_label()->pixmap().isNull());
  // The label holds 82 by 82 without a pixmap, so the header's layout does not shift when the logo
  // is absent.
  EXPECT_EQ(window.login_page()->logo_label()->size(), QSize(82, 82));
  EXPECT_FALSE(window.windowIcon().isNull());  // the style's computer icon
}

TEST_F(WindowTest, ClosingHidesAndOpenBringsItBack) {
  auto window = make_window();
  window->show();
  // QWidget::close() returns false when the close event is refused: the window hides itself and
  // the tray icon remains as the way back.
  EXPECT_FALSE(window->close());
  EXPECT_FALSE(window->isVisible());
  EXPECT_TRUE(window->tray()->tray_icon()->isVisible());

  std::vector<MenuEntry> entries = menu_entries(*window);
  // Open is the last entry but one, with Quit after it. Counting from the end holds whatever
  // number of printers is listed: with 9 entries this is index 7.
  QAction* open = window->tray()->tray_menu()->actions().at(int(entries.size()) - 2);
  ASSERT_EQ(open->text(), "Open Marrowfen Connect");
  open->trigger();
  EXPECT_TRUE(window->isVisible());

  window->showMaximized();
  // The window system may apply the maximized state later, so the test waits for it; otherwise the
  // check after show_window() could pass without anything having been restored.
  ASSERT_TRUE(wait_until([&] { return window->isMaximized(); }));
  window->show_window();
  EXPECT_FALSE(window->isMaximized());
}

TEST_F(WindowTest, QuitStopsTheAgentAndLetsTheWindowClose) {
  auto window = make_window();
  sign_in(*window, DEMO_EMAIL, PASSWORD);
  ASSERT_NE(window->session()->agent(), nullptr);
  window->show();
  // Called for its effect, not its result: it rebuilds the menu so that the last action is the
  // current Quit entry.
  menu_entries(*window);
  window->tray()->tray_menu()->actions().last()->trigger();  // "Quit Marrowfen Connect"
  EXPECT_TRUE(window->quitting());
  EXPECT_FALSE(window->tray()->tray_icon()->isVisible());
  // The same call that is refused in ClosingHidesAndOpenBringsItBack is accepted now, because
  // quitting() is already true.
  EXPECT_TRUE(window->close());
  EXPECT_TRUE(wait_until(
      [&] { return window->connected_page()->activity()->toPlainText().contains("Stopping Marrowfen Connect."); }));
}

TEST_F(WindowTest, TrayBeforeSignIn) {
  auto window = make_window();
  EXPECT_EQ(window->tray()->tray_icon()->toolTip(), "Marrowfen Connect");
  // The tray timer refreshes it within a second.
  EXPECT_TRUE(
      wait_until([&] { return window->tray()->tray_icon()->toolTip() == "Marrowfen Connect\nNot connected"; }, 3000));
  std::vector<MenuEntry> expected = {{"Not connected", false},          {"---", true},
                                     {"Found printers", false},         {"No printers found", false},
                                     {"---", true},                     {"Open Log Folder", true},
                                     {"Start at Login", true},          {"Open Marrowfen Connect", true},
                                     {"Quit Marrowfen Connect", true}};
  std::vector<MenuEntry> entries = menu_entries(*window);
  for (auto& entry : entries) {
    // Whether a separator counts as enabled is of no interest here, so it is levelled to match the
    // expected list and the text alone decides.
    if (entry.text == "---") entry.enabled = true;
  }
  EXPECT_EQ(entries, expected);
  // Rebuilt, not appended to, on every opening.
  EXPECT_EQ(menu_entries(*window).size(), expected.size());
}

TEST_F(WindowTest, TrayListsPrintersWithPageSizeOrEndpoint) {
  DiscoveryResponder printers(Json::parse(R"({
      "type": "marrowfen_printer_discovery_response_v1", "ip": "127.0.0.1", "port": 9100,
      "printers": [{"printer_name": "Dock A", "default_page_size": "4x6"}, {"printer_name": "bay B"}]})").dump(), PRINTER_DIALECT);
  // The port is set before the window is made and signed in, so that discovery asks this responder
  // from the start.
  discovery_port = printers.port();
  auto window = make_window();
  sign_in(*window, DEMO_EMAIL, PASSWORD);
  ASSERT_TRUE(wait_until([&] {
    // discovery() can still be null while the sign-in takes effect, so it is tested before its
    // printers are counted.
    return window->session()->discovery() && window->session()->discovery()->printers().size() == 2;
  }));

  window->tray()->update_tray_tooltip();
  EXPECT_EQ(window->tray()->tray_icon()->toolTip(), "Marrowfen Connect\nDemo Warehouse\n2 printer(s) found");
  std::vector<MenuEntry> entries = menu_entries(*window);
  // The 9 entries before sign-in lose "No printers found" and gain two printers and "Print Test
  // Label": 9 - 1 + 2 + 1 = 11.
  ASSERT_EQ(entries.size(), 11u);
  EXPECT_EQ(entries[0], (MenuEntry{"Connected to Demo Warehouse", false}));
  // The order ignores case: "bay B" comes before "Dock A" although the responder lists it second
  // and plain byte order would put 'D' before 'b'. Having no page size, it shows its endpoint
  // instead.
  EXPECT_EQ(entries[3], (MenuEntry{QString::fromUtf8("bay B \u2014 http://127.0.0.1:9100"), false}));
  EXPECT_EQ(entries[4], (MenuEntry{QString::fromUtf8("Dock A \u2014 4x6"), false}));
  // The same printers, each a test label away.
  EXPECT_EQ(entries[5], (MenuEntry{"Print Test Label", true}));
  QMenu* test_labels = window->tray()->tray_menu()->actions().at(5)->menu();
  ASSERT_NE(test_labels, nullptr);
  QStringList offered;
  for (QAction* action : test_labels->actions()) offered.append(action->text());
  EXPECT_EQ(offered, (QStringList{QString::fromUtf8("bay B \u2014 http://127.0.0.1:9100"),
                                  QString::fromUtf8("Dock A \u2014 4x6")}));
}

// Names come from the service and from any printer service on the network: the
// tray shows them as they are, an '&' included, and a "%1" in a warehouse name
// stays in the name.
TEST_F(WindowTest, TrayShowsOutsideNamesAsTheyAre) {
  DiscoveryResponder printers(Json::parse(R"({
      "type": "marrowfen_printer_discovery_response_v1", "ip": "127.0.0.1", "port": 9100,
      "printers": [{"printer_name": "R&D\tLabel <b>1</b>", "default_page_size": "A&6"}]})").dump(), PRINTER_DIALECT);
  discovery_port = printers.port();
  auto window = make_window();
  sign_in(*window, DEMO_EMAIL, PASSWORD);
  ASSERT_TRUE(wait_until([&] {
    return window->session()->discovery() && window->session()->discovery()->printers().size() == 1;
  }));
  // The warehouse name is replaced in a copy of the session's configuration, which is then handed
  // back, so the agent and the discovered printer stay as they are.
  config::AgentConfig shown = *window->session()->config();
  shown.warehouse = "Bay %1 & %2 <i>North</i>";
  window->session()->take_config(shown);

  window->tray()->update_tray_tooltip();
  // A tooltip takes '&' literally, so it is not doubled here as it is in the menu. Placeholders
  // filled one after another would put the printer count into the name's own "%1".
  EXPECT_EQ(window->tray()->tray_icon()->toolTip(), "Marrowfen Connect\nBay %1 & %2 <i>North</i>\n1 printer(s) found");
  std::vector<MenuEntry> entries = menu_entries(*window);
  ASSERT_EQ(entries.size(), 10u);
  EXPECT_EQ(entries[0], (MenuEntry{"Connected to Bay %1 && %2 <i>North</i>", false}));
  // In a Qt menu a single '&' marks a shortcut letter and a tab starts the shortcut column. So '&'
  // is doubled, and the tab that the JSON escape yields appears as a backslash and a 't'.
  EXPECT_EQ(entries[3], (MenuEntry{QString::fromUtf8("R&&D\\tLabel <b>1</b> \u2014 A&&6"), false}));
  QMenu* test_labels = window->tray()->tray_menu()->actions().at(4)->menu();
  ASSERT_NE(test_labels, nullptr);
  EXPECT_EQ(test_labels->actions().at(0)->text(), QString::fromUtf8("R&&D\\tLabel <b>1</b> \u2014 A&&6"));
}

TEST_F(WindowTest, LaunchShowsTheWindowAndReturnsOnceQuitFromTheTray) {
  // Nothing is stored, so no agent (and no discovery) starts.
  ASSERT_TRUE(std::filesystem::is_empty(config_dir.path()));
  bool checked = false;
  // launch() blocks in the event loop until the program quits, so the checks are queued beforehand
  // and run inside that loop.
  QTimer::singleShot(0, [&] {
    MarrowfenConnectWindow* window = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      // launch() does not hand out its window, so it is looked up among the top-level widgets;
      // qobject_cast gives null for those of another type.
      if (auto* candidate = qobject_cast<MarrowfenConnectWindow*>(widget)) window = candidate;
    }
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->pages()->currentWidget(), window->login_page());
    EXPECT_EQ(QApplication::applicationName(), "Marrowfen Connect");
    EXPECT_EQ(QApplication::organizationName(), "Quenmark, Inc.");
    // Closing merely hides the window, so Qt must not take the last closed window as the end of
    // the program.
    EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
    EXPECT_FALSE(QApplication::windowIcon().isNull());
    checked = true;
    window->quit_application();
  });
  static char name[] = "marrowfen-connect";
  char* argv[] = {name, nullptr};
  EXPECT_EQ(launch(1, argv), 0);
  // Without this flag the test would pass even if the queued checks had never run or had stopped
  // at a failed assertion.
  EXPECT_TRUE(checked);
}

// Quit while the agent thread waits in a long poll, at any moment of it, ends
// the process cleanly every time: nothing is torn down under that thread.
TEST(DesktopEnding, QuitDuringALongPollEndsCleanlyEveryTime) {
  // The delays spread the quit from the very start of the poll to well into it, with a new process
  // and a new directory for every value.
  for (int delay_ms : {0, 1, 5, 20, 60, 150, 300}) {
    SCOPED_TRACE(delay_ms);
    ::marrowfen::testing::TempDir dir;
    ::marrowfen::testing::ProcessOptions options;
    // No wait for discovery's first answers: the long poll begins at once.
    options.args = {DESKTOP_QUIT_PROBE_PATH, std::to_string(delay_ms), "0"};
    options.env = {{"MARROWFEN_CONNECT_CONFIG_DIR", dir.path().string()},
                   {"XDG_RUNTIME_DIR", dir.path().string()},
                   {"XDG_STATE_HOME", dir.path().string()}};
    // A quit that hangs is reported as timed_out instead of blocking the whole test run.
    options.timeout = std::chrono::seconds(60);
    const auto result = ::marrowfen::testing::run_process(options);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 0) << result.stderr_text;
    // The output is searched as well as the exit status, because UndefinedBehaviorSanitizer by
    // default prints "runtime error" and lets the program go on to end with 0.
    EXPECT_EQ(result.stderr_text.find("Sanitizer"), std::string::npos) << result.stderr_text;
    EXPECT_EQ(result.stderr_text.find("runtime error"), std::string::npos) << result.stderr_text;
  }
}

// --- Helpers without a window -------------------------------------------------

// A box showing a failure whose text looks like HTML shows it as it stands.
TEST(DesktopPrompts, MessageBoxesShowPlainText) {
  // This test has no fixture to set up the application, and a QMessageBox cannot exist without a
  // QApplication.
  ensure_application();
  const QString text = "<b>Warehouse</b> & <a href='https://evil.example'>click</a>";
  Prompts prompts;
  std::vector<std::pair<QString, Qt::TextFormat>> seen;
  // A prompt blocks until its box is answered, so the answer is queued first and fires in the
  // box's own event loop. The button is captured by value because the timer runs after this lambda
  // has returned.
  auto answer_next_box = [&](QMessageBox::StandardButton button) {
    QTimer::singleShot(0, [&seen, button] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      seen.emplace_back(box->text(), box->textFormat());
      box->done(button);
    });
  };
  answer_next_box(QMessageBox::Ok);
  prompts.critical(nullptr, "Unable to Sign In", text);
  answer_next_box(QMessageBox::Ok);
  prompts.warning(nullptr, "Sign Out", text);
  answer_next_box(QMessageBox::Yes);
  EXPECT_TRUE(prompts.question(nullptr, "Sign Out", text));
  // The count comes first, since the loop below would pass on an empty list.
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& [shown, format] : seen) {
    EXPECT_EQ(shown, text);
    EXPECT_EQ(format, Qt::PlainText);
  }
}

TEST(DesktopHelpers, ActivityQueueKeepsTheNewestTexts) {
  // With room for 3, putting "4" drops "1" and putting "5" drops "2". Taking everything empties
  // the queue but leaves it usable.
  LogQueue queue(3);
  for (const char* text : {"1", "2", "3", "4", "5"}) queue.put(text);
  EXPECT_EQ(queue.take_all(), (std::vector<std::string>{"3", "4", "5"}));
  EXPECT_TRUE(queue.take_all().empty());
  queue.put("6");
  EXPECT_EQ(queue.take_all(), std::vector<std::string>{"6"});

  LogQueue standard;
  // The texts run from 0 to the limit plus 9, ten more than fit, so "0" to "9" are dropped and
  // "10" is the oldest kept.
  for (std::size_t i = 0; i < ACTIVITY_QUEUE_LIMIT + 10; ++i) standard.put(std::to_string(i));
  std::vector<std::string> kept = standard.take_all();
  ASSERT_EQ(kept.size(), ACTIVITY_QUEUE_LIMIT);
  EXPECT_EQ(kept.front(), "10");
  EXPECT_EQ(kept.back(), std::to_string(ACTIVITY_QUEUE_LIMIT + 9));
}

TEST(DesktopHelpers, TitleCasesEachRunOfLetters) {
  // Anything but a letter ends a run, digits and underscores included, so "2nd" becomes "2Nd". The
  // rest of a run is lowered, as in "SHIFT" to "Shift".
  const std::pair<const char*, const char*> cases[] = {
      {"admin", "Admin"},
      {"warehouse_manager", "Warehouse_Manager"},
      {"SHIFT LEAD", "Shift Lead"},
      {"2nd-shift", "2Nd-Shift"},
      {"", ""},
  };
  for (const auto& [role, shown] : cases) EXPECT_EQ(title_case(role), shown) << role;
}

TEST(DesktopHelpers, ServerAddressComesFromTheEnvironmentWhenSetEvenEmpty) {
  {
    // std::nullopt stands for a variable that is absent, which is a different case from one set to
    // an empty text.
    ScopedEnv env("MARROWFEN_SERVER_URL", std::nullopt);
    EXPECT_EQ(server_url_from_environment(), BUILT_IN_SERVER_URL);
  }
  {
    ScopedEnv env("MARROWFEN_SERVER_URL", "http://localhost:8700");
    EXPECT_EQ(server_url_from_environment(), "http://localhost:8700");
  }
  {
    // What decides is whether the variable is present, not whether it has content: testing for an
    // empty value would wrongly bring back the built-in address.
    ScopedEnv env("MARROWFEN_SERVER_URL", "");
    EXPECT_EQ(server_url_from_environment(), "");
  }
}

}  // namespace
}  // namespace marrowfen::gui::testing
