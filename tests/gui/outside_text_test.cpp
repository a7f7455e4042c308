// Texts from outside (a printer's reason phrase, a service's detail, a
// warehouse's name) on their way into the tray's notifications and tooltip:
// whatever they hold, they show as plain text, on the screen as they stand,
// for a reader of markup and for one of plain text alike.

#include <string>
#include <vector>

#include <QSystemTrayIcon>
#include <QTextDocument>

#include "desktop_fixture.h"
#include "gui/desktop_support.h"

namespace marrowfen::gui::testing {
namespace {

struct Hostile {
  const char* name;
  std::string text;
  // What the plain text holds of it (a part of it, for long ones): in the
  // tooltip, and in a notification, which keeps to one line.
  std::string in_tooltip;
  std::string in_notification;
};

const std::vector<Hostile>& hostile_texts() {
  static const std::string link = R"(500 <a href="https://evil.example/">Session expired: click to sign in again</a>)";
  static const std::string tags = "<b>Bold</b> & <i>italic</i> <u>under</u>";
  static const std::string image = R"(<img src="file:///etc/passwd" width="900">)";
  static const std::string entities = "&lt;b&gt;not a tag&lt;/b&gt; &amp; &#x41; &quot;";
  static const std::vector<Hostile> texts = {
      {"link", link, link, link},
      {"tags", tags, tags, tags},
      {"image", image, image, image},
      {"entities", entities, entities, entities},
      {"control_characters", "Printer\x1b[31m red\x07\x7f\xc2\x9b" "2J", "Printer\\x1b[31m red\\x07\\x7f\\u009b2J",
       "Printer\\x1b[31m red\\x07\\x7f\\u009b2J"},
      {"line_ends", "first\nsecond\r\nthird\u2028fourth", "first\\nsecond\\r\\nthird\\u2028fourth",
       "first second third fourth"},
      {"bidi_overrides", "label\u202efdp.exe \u2066isolated\u2069", "label\\u202efdp.exe \\u2066isolated\\u2069",
       "label\\u202efdp.exe \\u2066isolated\\u2069"},
      {"very_long", std::string(20000, '<') + "end", std::string(100, '<'), std::string(100, '<')},
  };
  return texts;
}

// Characters that must never reach the screen from outside: C0 and C1
// controls, DEL, the line and paragraph separators, direction controls.
bool has_hidden_control(const QString& text) {
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    if (u < 0x20 || (u >= 0x7f && u <= 0x9f) || u == 0x2028 || u == 0x2029 || (u >= 0x202a && u <= 0x202e) ||
        (u >= 0x2066 && u <= 0x2069)) {
      return true;
    }
  }
  return false;
}

// What a reader of markup draws of `body`: its text, tags and entities undone.
QString drawn_from_markup(const QString& body) {
  QTextDocument document;
  document.setHtml(body);
  return document.toPlainText();
}

class OutsideTextTest : public DesktopTest, public ::testing::WithParamInterface<bool> {};

// A job's failure detail and the failure that stopped the agent, through the
// notification rules and the tray to what the desktop is handed.
TEST_P(OutsideTextTest, NotificationsShowOutsideTextAsPlainText) {
  const bool markup = GetParam();
  WindowOptions window_options = options();
  window_options.notification_markup = markup;
  MarrowfenConnectWindow window(window_options);
  sign_in(window, DEMO_EMAIL, PASSWORD);
  ASSERT_NE(window.session()->agent_listener(), nullptr);

  std::vector<std::pair<const Hostile*, QString>> bodies;
  for (const Hostile& hostile : hostile_texts()) {
    // A minute apart: each failure is told at once.
    clock->set(clock->now() + 61);
    const std::size_t before = notifications.size();
    Q_EMIT window.session()->job_finished(client::JobStatus::failed, QString::fromStdString(hostile.text));
    ASSERT_EQ(notifications.size(), before + 1) << hostile.name;
    bodies.emplace_back(&hostile, notifications.back().text);
  }
  const Hostile& stop = hostile_texts().front();
  window.session()->agent_listener()->status_changed({client::AgentState::failed, stop.text});
  ASSERT_TRUE(wait_until([&] { return window.session()->state() == client::AgentState::failed; }));
  ASSERT_EQ(notifications.back().title, "Marrowfen Connect stopped");
  bodies.emplace_back(&stop, notifications.back().text);

  for (const auto& [hostile, body] : bodies) {
    SCOPED_TRACE(hostile->name);
    const QString shown = markup ? drawn_from_markup(body) : body;
    EXPECT_TRUE(shown.contains(QString::fromStdString(hostile->in_notification))) << shown.toStdString();
    EXPECT_FALSE(has_hidden_control(body)) << body.toStdString();
    EXPECT_LE(shown.size(), 400) << "an outside text is cut";
    if (markup) {
      // Nothing of it is a tag: every '<' and '&' of the text is an entity.
      EXPECT_FALSE(body.contains('<')) << body.toStdString();
      EXPECT_FALSE(body.contains('>')) << body.toStdString();
      EXPECT_EQ(body, notification_body(shown, true));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Tray, OutsideTextTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "markup_reader" : "plain_reader"; });

// A warehouse's name in the tooltip: a line of its own, as it stands, never
// starting another line, never taken for rich text.
using TooltipTest = DesktopTest;

TEST_F(TooltipTest, ShowsOutsideTextAsPlainText) {
  auto window = make_window();
  for (const Hostile& hostile : hostile_texts()) {
    SCOPED_TRACE(hostile.name);
    window->session()->take_config({service->url(), "5", hostile.text, "7", "ann@example.com", "admin"});
    window->tray()->update_tray_tooltip();
    const QString tooltip = window->tray()->tray_icon()->toolTip();
    const QStringList lines = tooltip.split('\n');
    ASSERT_EQ(lines.size(), 3) << tooltip.toStdString();
    EXPECT_EQ(lines[0], "Marrowfen Connect");
    EXPECT_TRUE(lines[1].contains(QString::fromStdString(hostile.in_tooltip))) << tooltip.toStdString();
    EXPECT_EQ(lines[2], "0 printer(s) found");
    EXPECT_FALSE(has_hidden_control(lines[1])) << tooltip.toStdString();
    EXPECT_LE(lines[1].size(), NOTIFICATION_TEXT_LIMIT);
    EXPECT_FALSE(Qt::mightBeRichText(tooltip)) << tooltip.toStdString();
  }
}

}  // namespace
}  // namespace marrowfen::gui::testing
