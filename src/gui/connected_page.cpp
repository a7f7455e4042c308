#include "gui/connected_page.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QFont>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "gui/agent_session.h"
#include "gui/desktop_support.h"
#include "gui/main_window.h"
#include "gui/printers_view.h"
#include "gui/reason_words.h"
#include "gui/recent_jobs_view.h"
#include "marrowfen/loggers.h"
#include "marrowfen/version.h"

namespace marrowfen::gui {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Drops the pane's oldest paragraphs until it holds at most `limit` characters.
void trim_to_characters(QPlainTextEdit& pane, int limit) {
  QTextDocument* document = pane.document();
  if (document->characterCount() <= limit) return;
  QTextCursor cursor(document);
  cursor.movePosition(QTextCursor::Start);
  while (document->characterCount() > limit && document->blockCount() > 1) {
    cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
  }
}

}  // namespace

QString connected_header_text(client::AgentState state) {
  switch (state) {
    case client::AgentState::reconnecting:
      return "Your local printer bridge cannot reach Marrowfen right now. It keeps trying; labels print again once "
             "it is back.";
    case client::AgentState::failed:
      return "Your local printer bridge has stopped: labels are not printing. Sign out and sign in again.";
    case client::AgentState::ready:
    case client::AgentState::running:
    case client::AgentState::stopped:
      break;
  }
  return "Your local printer bridge is running in the background.";
}

ConnectedPage::ConnectedPage(AgentSession* session, std::shared_ptr<Prompts> prompts,
                             const std::filesystem::path& resource_root, std::shared_ptr<logfile::RotatingLog> log_file,
                             QWidget* parent)
    : Page(connected_header_text(client::AgentState::running), resource_root, parent),
      _session(session),
      _prompts(std::move(prompts)),
      _log_file(std::move(log_file)) {
  _log_messages = std::make_shared<LogQueue>();
  _log_handler = std::make_shared<QueueLogHandler>(_log_messages);
  log::program_logger().add_handler(_log_handler);
  log::program_logger().set_level(log::INFO);

  _build_connected_page();

  connect(_session, &AgentSession::connected, this, &ConnectedPage::show_connected);
  connect(_session, &AgentSession::state_changed, this, &ConnectedPage::show_state);
  connect(_session, &AgentSession::failure_reason_changed, this, [this] { show_state(_session->state()); });
  connect(_session, &AgentSession::sign_out_incomplete, this,
          [this](const QString& message) { _prompts->warning(window(), "Sign Out", message); });

  _log_timer = new QTimer(this);
  connect(_log_timer, &QTimer::timeout, this, &ConnectedPage::drain_logs);
  _log_timer->start(150);
}

ConnectedPage::~ConnectedPage() {
  // Background threads may still log; with nobody left to drain the queue, the
  // handler leaves the logger together with the page.
  log::program_logger().remove_handler(_log_handler);
}

void ConnectedPage::_build_connected_page() {
  // Below the header the page scrolls when the window is too small for it (a
  // small screen, a large scale), instead of squeezing its lines.
  auto* scroll = _scroll = new QScrollArea;
  scroll->setObjectName("pageScroll");
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget;
  content->setObjectName("pageContent");
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  scroll->setWidget(content);
  body()->addWidget(scroll, 1);

  QVBoxLayout* card_layout = nullptr;
  QFrame* card = _card(card_layout);
  card_layout->setContentsMargins(24, 20, 24, 20);
  card_layout->setSpacing(8);
  auto* status_row = new QHBoxLayout;
  // These show the warehouse, the account and the role as the service names them.
  _connection_status = new QLabel;
  _connection_status->setObjectName("connectionStatus");
  _connection_status->setTextFormat(Qt::PlainText);
  QFont status_font;
  status_font.setPointSize(15);
  status_font.setBold(true);
  _connection_status->setFont(status_font);
  _connection_status->setStyleSheet(CONNECTED_STYLE);
  status_row->addWidget(_connection_status);
  status_row->addStretch();
  // The connection's details: the raw activity log, shown at the page's foot.
  _details_button = new QToolButton;
  _details_button->setObjectName("detailsButton");
  _details_button->setText("&Details");
  _details_button->setCheckable(true);
  _details_button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  _details_button->setArrowType(Qt::RightArrow);
  _details_button->setAccessibleName("Details");
  _details_button->setAccessibleDescription("Shows or hides the activity log, line by line.");
  connect(_details_button, &QToolButton::toggled, this, &ConnectedPage::show_details);
  status_row->addWidget(_details_button);
  status_row->addSpacing(8);
  _sign_out_button = new QPushButton("Sign Out");
  _sign_out_button->setAccessibleDescription("Disconnects this computer from Marrowfen.");
  connect(_sign_out_button, &QPushButton::clicked, this, &ConnectedPage::sign_out);
  status_row->addWidget(_sign_out_button);
  card_layout->addLayout(status_row);
  _reason = new QLabel;
  _reason->setObjectName("stopReason");
  _reason->setTextFormat(Qt::PlainText);
  _reason->setWordWrap(true);
  _reason->setTextInteractionFlags(Qt::TextSelectableByMouse);
  _reason->hide();
  card_layout->addWidget(_reason);
  auto* form = new QFormLayout;
  _account_value = new QLabel;
  _account_value->setTextFormat(Qt::PlainText);
  _role_value = new QLabel;
  _role_value->setTextFormat(Qt::PlainText);
  _version_value = new QLabel(VERSION);
  form->addRow("Account", _account_value);
  form->addRow("Role", _role_value);
  form->addRow("Version", _version_value);
  card_layout->addLayout(form);
  column->addWidget(card);

  QVBoxLayout* printers_layout = nullptr;
  QFrame* printers_card = _card(printers_layout);
  printers_layout->setContentsMargins(20, 10, 20, 12);
  _printers = new PrintersView(_session);
  printers_layout->addWidget(_printers);
  // The printers take the room their rows ask for (a few at most); the jobs the rest.
  column->addWidget(printers_card);

  QVBoxLayout* jobs_layout = nullptr;
  QFrame* jobs_card = _card(jobs_layout);
  jobs_layout->setContentsMargins(20, 10, 20, 12);
  _recent_jobs = new RecentJobsView(_session);
  jobs_layout->addWidget(_recent_jobs);
  column->addWidget(jobs_card, 1);

  QVBoxLayout* activity_layout = nullptr;
  _activity_card = _card(activity_layout);
  activity_layout->setContentsMargins(20, 18, 20, 18);
  auto* heading = new QLabel("Activity");
  QFont heading_font;
  heading_font.setPointSize(14);
  heading_font.setBold(true);
  heading->setFont(heading_font);
  activity_layout->addWidget(heading);
  _activity = new QPlainTextEdit;
  _activity->setReadOnly(true);
  _activity->setAccessibleName("Activity log");
  // A dozen lines at least: the page scrolls to it when it opens.
  _activity->setMinimumHeight(_activity->fontMetrics().lineSpacing() * 12);
  // The newest lines stay; the oldest go once there are more.
  _activity->setMaximumBlockCount(ACTIVITY_LINE_LIMIT);
  heading->setBuddy(_activity);
  activity_layout->addWidget(_activity, 1);
  column->addWidget(_activity_card, 1);
  _activity_card->hide();

  // As a person reads the page: left to right, top to bottom.
  setTabOrder(_details_button, _sign_out_button);
  setTabOrder(_sign_out_button, _printers->list());
  setTabOrder(_printers->list(), _printers->test_label_button());
  setTabOrder(_printers->test_label_button(), _recent_jobs->list());
  setTabOrder(_recent_jobs->list(), _recent_jobs->detail());
  setTabOrder(_recent_jobs->detail(), _activity);
}

void ConnectedPage::show_details(bool shown) {
  if (_details_button->isChecked() != shown) _details_button->setChecked(shown);
  _details_button->setArrowType(shown ? Qt::DownArrow : Qt::RightArrow);
  _activity_card->setVisible(shown);
  if (!shown) return;
  // The log follows its end while it is shown, and comes into view once laid out.
  _activity->verticalScrollBar()->setValue(_activity->verticalScrollBar()->maximum());
  QTimer::singleShot(0, this, [this] {
    if (_activity_card->isVisible()) _scroll->ensureWidgetVisible(_activity_card, 0, 0);
  });
}

void ConnectedPage::show_connected(const config::AgentConfig& connected) {
  _connection_status->setText(qs("Connected to " + connected.warehouse));
  _account_value->setText(connected.account_email.empty() ? QString("Previously connected account")
                                                          : qs(connected.account_email));
  _role_value->setText(connected.role.empty() ? QString("Warehouse account") : title_case(qs(connected.role)));
  _activity->clear();
  _show();
}

void ConnectedPage::show_state(client::AgentState state) {
  const auto& config = _session->config();
  const std::string warehouse = config ? config->warehouse : std::string();
  switch (state) {
    case client::AgentState::ready:
    case client::AgentState::running:
      _connection_status->setText(qs("Connected to " + warehouse));
      _connection_status->setStyleSheet(CONNECTED_STYLE);
      break;
    case client::AgentState::reconnecting:
      _connection_status->setText(qs("Reconnecting to " + warehouse) + QString::fromUtf8("\u2026"));
      _connection_status->setStyleSheet(RECONNECTING_STYLE);
      break;
    case client::AgentState::failed:
      // The failure itself is in the activity pane already; the reason says
      // what it means.
      _connection_status->setText("Connection stopped. Sign out and sign in again.");
      _connection_status->setStyleSheet(STOPPED_STYLE);
      break;
    case client::AgentState::stopped:
      // Signed out: the page is left, and green again for the next sign-in.
      _connection_status->setStyleSheet(CONNECTED_STYLE);
      break;
  }
  subtitle_label()->setText(connected_header_text(state));

  const std::optional<client::FailureReason> reason = _session->failure_reason();
  QString words;
  if (reason && state == client::AgentState::failed) words = stop_reason_text(*reason);
  if (reason && state == client::AgentState::reconnecting) words = outage_reason_text(*reason);
  _reason->setText(words);
  _reason->setVisible(!words.isEmpty());
}

void ConnectedPage::sign_out() {
  if (!_session->config()) return;
  if (!_prompts->question(window(), "Sign Out", "Disconnect this computer from Marrowfen?")) return;
  // The agent ends before its token is revoked: a job whose PDF the printer
  // holds is reported `unknown` while the service still takes its reports.
  _session->sign_out(AGENT_EXIT_WAIT);
}

void ConnectedPage::drain_logs() {
  std::vector<std::string> texts = _log_messages->take_all();
  if (texts.empty()) return;
  std::string shown;
  std::string written;
  for (const std::string& text : texts) {
    if (!shown.empty()) shown += '\n';
    shown += pane_text(text);
    written += text + '\n';
  }
  _activity->appendPlainText(qs(shown));
  trim_to_characters(*_activity, ACTIVITY_CHARACTER_LIMIT);
  // A log that cannot be written (a full disk, a folder taken away) costs
  // the file its lines, never the agent or the pane.
  if (_log_file) (void)_log_file->append(written);
}

}  // namespace marrowfen::gui
