#include "gui/service_page.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include <QFont>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QScrollArea>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "config/service_store.h"
#include "gui/agent_session.h"
#include "gui/connected_page.h"
#include "gui/desktop_support.h"
#include "gui/notifications.h"
#include "gui/recent_jobs_view.h"
#include "gui/row_list.h"
#include "gui/status_marks.h"
#include "platform/service_manager/service_hints.h"

namespace marrowfen::gui {

namespace {

const QString ELLIPSIS = QString::fromUtf8("\u2026");
// The program's command as an administrator types it.
constexpr const char* PROGRAM_COMMAND = "marrowfen-connect";

// Words from the snapshot, which the service took from outside, as they stand.
QString outside(const std::string& text, int limit = 400) { return shown_text(QString::fromStdString(text), limit); }

// "The system service does not run …": the reader's one line, as a sentence.
QString sentence(const std::string& line) {
  QString text = outside(line, 1200);
  // A failure's own full stop before the line goes on.
  text.replace(QStringLiteral(".; "), QStringLiteral("; "));
  if (!text.isEmpty()) text[0] = text[0].toUpper();
  if (!text.endsWith('.')) text += '.';
  return text;
}

QLabel* heading(const QString& text) {
  auto* label = new QLabel(text);
  QFont font;
  font.setPointSize(14);
  font.setBold(true);
  label->setFont(font);
  return label;
}

QLabel* value_label() {
  auto* label = new QLabel;
  label->setTextFormat(Qt::PlainText);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

}  // namespace

ServiceWords service_words(const service::ServiceObservation& seen) {
  const service::ServiceView view = service::view_service(seen);
  const QString warehouse = seen.snapshot ? outside(seen.snapshot->warehouse, 200) : QString();
  ServiceWords words;
  switch (view.health) {
    case service::Health::healthy:
      words.badge = client::AgentState::running;
      words.tray_line = "System service prints for " + warehouse;
      words.status = "Printing for " + warehouse + " through the system service";
      words.style = CONNECTED_STYLE;
      return words;
    case service::Health::in_memory:
      // It prints; only a crash in the middle of a job could now go unrecorded.
      words.badge = client::AgentState::running;
      words.tray_line = "System service prints for " + warehouse;
      words.status = "Printing for " + warehouse + " through the system service";
      words.style = CONNECTED_STYLE;
      words.detail = sentence(view.summary);
      return words;
    case service::Health::reconnecting:
      words.badge = client::AgentState::reconnecting;
      words.tray_line = "System service reconnecting to " + warehouse + ELLIPSIS;
      words.status = "The system service is reconnecting to " + warehouse + ELLIPSIS;
      words.style = RECONNECTING_STYLE;
      words.detail = "It cannot reach Marrowfen right now and keeps trying; labels print again once it is back.";
      return words;
    case service::Health::starting:
      words.badge = client::AgentState::reconnecting;
      words.tray_line = "System service starting" + ELLIPSIS;
      words.status = "The system service is starting" + ELLIPSIS;
      words.style = RECONNECTING_STYLE;
      return words;
    case service::Health::overdue:
      words.badge = client::AgentState::failed;
      words.tray_line = "System service not responding";
      words.status = "The system service is not responding";
      words.style = STOPPED_STYLE;
      words.detail = sentence(view.summary);
      return words;
    case service::Health::stopped:
    case service::Health::unreadable:
      break;
  }
  words.badge = client::AgentState::failed;
  const bool ended = seen.snapshot && (!seen.unit || seen.unit->active);
  words.tray_line = ended ? QString("System service stopped") : QString("System service not running");
  words.status = ended ? QString("The system service has stopped: labels are not printing")
                       : QString("The system service is not running: labels are not printing");
  words.style = STOPPED_STYLE;
  words.detail = sentence(view.summary);
  return words;
}

QString service_tooltip(const service::ServiceObservation& seen) {
  const std::size_t printers = seen.snapshot ? seen.snapshot->printer_count : 0;
  // Its own first line, so that no tray takes the tooltip for rich text.
  return QStringLiteral("Marrowfen Connect\n") + shown_text(service_words(seen).tray_line, NOTIFICATION_TEXT_LIMIT) +
         QStringLiteral("\n") + QString::number(printers) + QStringLiteral(" printer(s) found");
}

ServicePage::ServicePage(AgentSession* session, const std::filesystem::path& resource_root, QWidget* parent)
    : Page(SERVICE_PAGE_SUBTITLE, resource_root, parent), _session(session) {
  _build();
  connect(_session, &AgentSession::service_changed, this, &ServicePage::refresh);
}

void ServicePage::_build() {
  auto* scroll = new QScrollArea;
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
  _status = new QLabel;
  _status->setObjectName("serviceStatus");
  _status->setTextFormat(Qt::PlainText);
  _status->setWordWrap(true);
  QFont status_font;
  status_font.setPointSize(15);
  status_font.setBold(true);
  _status->setFont(status_font);
  card_layout->addWidget(_status);
  _detail = new QLabel;
  _detail->setObjectName("serviceDetail");
  _detail->setTextFormat(Qt::PlainText);
  _detail->setWordWrap(true);
  _detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
  _detail->hide();
  card_layout->addWidget(_detail);
  _own_enrolment = new QLabel(OWN_ENROLMENT_TEXT);
  _own_enrolment->setObjectName("ownEnrolment");
  _own_enrolment->setWordWrap(true);
  _own_enrolment->hide();
  card_layout->addWidget(_own_enrolment);
  auto* form = new QFormLayout;
  _warehouse = value_label();
  _agent = value_label();
  _server = value_label();
  _last_pass = value_label();
  _version = value_label();
  form->addRow("Warehouse", _warehouse);
  form->addRow("Agent", _agent);
  form->addRow("Server", _server);
  form->addRow("Last pass", _last_pass);
  form->addRow("Service version", _version);
  card_layout->addLayout(form);
  column->addWidget(card);

  QVBoxLayout* printers_layout = nullptr;
  QFrame* printers_card = _card(printers_layout);
  printers_layout->setContentsMargins(20, 10, 20, 12);
  QLabel* printers_heading = heading("Printers");
  printers_layout->addWidget(printers_heading);
  _printers = new RowList(1, 4);
  _printers->setObjectName("servicePrinterList");
  _printers->setHeaderLabels({"Name", "Page size", "Address"});
  _printers->setAccessibleName("Printers of the system service");
  _printers->setAccessibleDescription("The printers that the system service heard at its last pass.");
  _printers->setRootIsDecorated(false);
  _printers->header()->setStretchLastSection(true);
  _printers->setColumnWidth(0, 220);
  _printers->setColumnWidth(1, 100);
  printers_heading->setBuddy(_printers);
  printers_layout->addWidget(_printers);
  _no_printer = new QLabel(NO_SERVICE_PRINTER_TEXT);
  _no_printer->setWordWrap(true);
  printers_layout->addWidget(_no_printer);
  column->addWidget(printers_card);

  QVBoxLayout* jobs_layout = nullptr;
  QFrame* jobs_card = _card(jobs_layout);
  jobs_layout->setContentsMargins(20, 10, 20, 12);
  QLabel* jobs_heading = heading("Recent jobs");
  jobs_layout->addWidget(jobs_heading);
  _outcomes = new RowList(2, 5);
  _outcomes->setObjectName("serviceJobList");
  _outcomes->setHeaderLabels({"Time", "Status", "Detail"});
  _outcomes->setAccessibleName("Recent jobs of the system service");
  _outcomes->setAccessibleDescription("How the service's latest jobs ended, newest first.");
  _outcomes->setRootIsDecorated(false);
  _outcomes->header()->setStretchLastSection(true);
  _outcomes->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  _outcomes->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  jobs_heading->setBuddy(_outcomes);
  jobs_layout->addWidget(_outcomes, 1);
  _no_outcome = new QLabel(NO_SERVICE_JOB_TEXT);
  _no_outcome->setWordWrap(true);
  jobs_layout->addWidget(_no_outcome);
  column->addWidget(jobs_card, 1);

  QVBoxLayout* manage_layout = nullptr;
  QFrame* manage_card = _card(manage_layout);
  manage_layout->setContentsMargins(20, 10, 20, 12);
  manage_layout->addWidget(heading("Managing the service"));
  QString lines = "An administrator manages the service on this computer:";
  for (const auto& hint : system_service::management_hints(config::SYSTEM_SERVICE_NAME, PROGRAM_COMMAND)) {
    lines += "\n" + QString::fromStdString(hint.what) + ":  " + QString::fromStdString(hint.command);
  }
  _management = new QLabel(lines);
  _management->setObjectName("serviceManagement");
  _management->setTextFormat(Qt::PlainText);
  _management->setWordWrap(true);
  _management->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  _management->setFocusPolicy(Qt::StrongFocus);
  _management->setAccessibleName("Managing the service");
  manage_layout->addWidget(_management);
  column->addWidget(manage_card);

  setTabOrder(_printers, _outcomes);
  setTabOrder(_outcomes, _management);
}

void ServicePage::refresh() {
  const std::optional<service::ServiceObservation>& seen = _session->service();
  if (!seen) return;
  const ServiceWords words = service_words(*seen);
  _status->setText(words.status);
  _status->setStyleSheet(words.style);
  _detail->setText(words.detail);
  _detail->setVisible(!words.detail.isEmpty());
  _own_enrolment->setVisible(_session->own_enrolment());

  const service::StatusSnapshot shown = seen->snapshot.value_or(service::StatusSnapshot{});
  const QString none = QString::fromUtf8("\u2014");
  const auto or_none = [&](const std::string& text) { return text.empty() ? none : outside(text); };
  _warehouse->setText(or_none(shown.warehouse));
  _agent->setText(or_none(shown.agent_id));
  _server->setText(or_none(shown.server_url));
  _version->setText(or_none(shown.version));
  if (!seen->snapshot) {
    _last_pass->setText(none);
  } else if (shown.last_pass_at) {
    _last_pass->setText(job_time_text(*shown.last_pass_at, seen->now) + " (" +
                        QString::fromStdString(service::elapsed_text(seen->now - *shown.last_pass_at)) + " ago)");
  } else {
    _last_pass->setText("none yet");
  }

  // The lists are filled again only when they differ, so a chosen row stays.
  if (!_filled || shown.printers != _shown.printers || shown.printer_count != _shown.printer_count) {
    _printers->clear();
    // The service lists a few; a file that lists more shows as many.
    const std::size_t listed = std::min(shown.printers.size(), service::SNAPSHOT_PRINTERS);
    for (std::size_t i = 0; i < listed; ++i) {
      const service::SnapshotPrinter& printer = shown.printers[i];
      auto* item = new QTreeWidgetItem(_printers);
      item->setText(0, outside(printer.name, 200));
      item->setText(1, outside(printer.default_page_size, 40));
      item->setText(2, outside(printer.endpoint, 200));
    }
    if (listed < shown.printer_count) {
      auto* item = new QTreeWidgetItem(_printers);
      item->setText(0, QString::number(shown.printer_count - listed) + " more" + ELLIPSIS);
    }
    _printers->setVisible(shown.printer_count > 0);
    _no_printer->setVisible(shown.printer_count == 0);
    _printers->updateGeometry();
  }
  if (!_filled || shown.recent_outcomes != _shown.recent_outcomes) {
    _outcomes->clear();
    const std::size_t listed =
        std::min(shown.recent_outcomes.size(), service::SNAPSHOT_OUTCOMES);
    for (auto outcome = shown.recent_outcomes.rbegin(); outcome != shown.recent_outcomes.rbegin() + listed;
         ++outcome) {
      auto* item = new QTreeWidgetItem(_outcomes);
      item->setText(0, job_time_text(outcome->at, seen->now));
      const std::optional<client::JobStatus> status = client::job_status_from_text(outcome->status);
      if (status) {
        item->setText(1, job_status_word(*status));
        item->setIcon(1, job_status_icon(*status));
        item->setForeground(1, job_status_colour(*status));
      } else {
        item->setText(1, outside(outcome->status, 40));
      }
      item->setText(2, outside(outcome->detail, 400));
      item->setToolTip(2, outside(outcome->detail, 1200));
    }
    _outcomes->setVisible(!shown.recent_outcomes.empty());
    _no_outcome->setVisible(shown.recent_outcomes.empty());
    _outcomes->updateGeometry();
  }
  _shown = shown;
  _filled = true;
  _show();
}

}  // namespace marrowfen::gui
