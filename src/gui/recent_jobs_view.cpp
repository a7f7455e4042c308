#include "gui/recent_jobs_view.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <QBrush>
#include <QDateTime>
#include <QFont>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "gui/agent_session.h"
#include "gui/desktop_support.h"
#include "gui/row_list.h"
#include "gui/status_marks.h"

namespace marrowfen::gui {

namespace {

enum Column { TIME, FILE, PRINTER, COPIES, STATUS, DETAIL, COLUMNS };
constexpr int NUMBER_ROLE = Qt::UserRole;
// The longest detail a cell shows; the line below shows it whole.
constexpr int DETAIL_CELL_LIMIT = 160;

QString outside(const std::string& text, int limit = 400) { return shown_text(QString::fromStdString(text), limit); }

QDateTime local_time(double seconds) {
  return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::floor(seconds * 1000)));
}

}  // namespace

QString job_time_text(double time, double now) {
  const QDateTime at = local_time(time);
  if (at.date() == local_time(now).date()) return at.toString("HH:mm:ss");
  return at.toString("yyyy-MM-dd HH:mm");
}

QString job_detail_text(const client::JobEntry& entry) {
  const QString what = entry.test_label ? QString("Test label")
                                        : (entry.job_id.empty() ? QString("Job") : "Job " + outside(entry.job_id, 40));
  const QString on = entry.printer.empty() ? QString() : " on " + outside(entry.printer, 200);
  if (entry.status == client::JobStatus::printing) return what + on + " is printing.";
  QString text = what + on + ": " + job_status_word(entry.status);
  if (!entry.detail.empty()) text += " \u2014 " + outside(entry.detail, 1200);
  return text;
}

RecentJobsView::RecentJobsView(AgentSession* session, QWidget* parent) : QWidget(parent), _session(session) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  auto* heading = new QLabel("Recent jobs");
  QFont heading_font;
  heading_font.setPointSize(14);
  heading_font.setBold(true);
  heading->setFont(heading_font);
  layout->addWidget(heading);

  _list = new RowList(2, 2);
  _list->setObjectName("jobList");
  _list->setColumnCount(COLUMNS);
  _list->setHeaderLabels({"Time", "File", "Printer", "Copies", "Status", "Detail"});
  _list->setAccessibleName("Recent jobs");
  _list->setAccessibleDescription("The last print jobs, newest first. The chosen job's detail is shown below.");
  _list->header()->setStretchLastSection(true);
  for (int column : {TIME, COPIES, STATUS}) _list->header()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
  _list->header()->setSectionResizeMode(FILE, QHeaderView::Interactive);
  _list->header()->setSectionResizeMode(PRINTER, QHeaderView::Interactive);
  _list->setColumnWidth(FILE, 170);
  _list->setColumnWidth(PRINTER, 140);
  heading->setBuddy(_list);
  connect(_list, &QTreeWidget::currentItemChanged, this, [this] { _show_detail(); });
  layout->addWidget(_list, 1);

  _empty = new QLabel(NO_JOB_TEXT);
  _empty->setObjectName("noJobText");
  _empty->setWordWrap(true);
  // In the list's place, from its top.
  _empty->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  layout->addWidget(_empty, 1);

  _detail = new QLabel;
  _detail->setObjectName("jobDetail");
  _detail->setTextFormat(Qt::PlainText);
  _detail->setWordWrap(true);
  _detail->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // Reached by Tab after the list, so that it is read out and can be copied.
  _detail->setFocusPolicy(Qt::StrongFocus);
  _detail->setAccessibleName("Chosen job's detail");
  layout->addWidget(_detail);

  connect(_session, &AgentSession::jobs_changed, this, &RecentJobsView::refresh);
  refresh();
}

namespace {

std::uint64_t number_of(const QTreeWidgetItem* item) {
  return static_cast<std::uint64_t>(item->data(TIME, NUMBER_ROLE).toULongLong());
}

void fill(QTreeWidgetItem& item, const client::JobEntry& entry, double now) {
  item.setData(TIME, NUMBER_ROLE, qulonglong(entry.number));
  item.setText(TIME, job_time_text(entry.time, now));
  if (entry.test_label) {
    item.setText(FILE, TEST_LABEL_FILE_TEXT);
    QFont marked = item.font(FILE);
    marked.setItalic(true);
    item.setFont(FILE, marked);
    item.setToolTip(FILE, "A test label printed from this computer; Marrowfen knows nothing of it.");
  } else {
    item.setText(FILE, outside(entry.file_name, 200));
    if (!entry.job_id.empty()) item.setToolTip(FILE, "Job " + outside(entry.job_id, 40));
  }
  item.setText(PRINTER, entry.printer.empty() ? QString::fromUtf8("\u2014") : outside(entry.printer, 200));
  item.setText(COPIES, outside(entry.copies, 20));
  item.setTextAlignment(COPIES, Qt::AlignRight | Qt::AlignVCenter);
  const QString word = job_status_word(entry.status);
  if (item.text(STATUS) != word) {
    item.setText(STATUS, word);
    item.setIcon(STATUS, job_status_icon(entry.status));
    item.setForeground(STATUS, QBrush(job_status_colour(entry.status)));
    QFont bold = item.font(STATUS);
    bold.setBold(true);
    item.setFont(STATUS, bold);
  }
  item.setText(DETAIL, outside(entry.detail, DETAIL_CELL_LIMIT));
  item.setToolTip(DETAIL, job_detail_text(entry));
}

}  // namespace

void RecentJobsView::refresh() {
  const auto& entries = _session->jobs().entries();
  const double now = _session->clock()->now();
  // Rows stay where they are (and with them the current row and the view's
  // place): those of jobs gone are taken out, new ones put in at their place.
  for (int row = _list->topLevelItemCount() - 1; row >= 0; --row) {
    const std::uint64_t number = number_of(_list->topLevelItem(row));
    const bool kept = std::any_of(entries.begin(), entries.end(),
                                  [&](const client::JobEntry& entry) { return entry.number == number; });
    if (!kept) delete _list->takeTopLevelItem(row);
  }
  int row = 0;
  for (const client::JobEntry& entry : entries) {
    QTreeWidgetItem* item = _list->topLevelItem(row);
    if (item == nullptr || number_of(item) != entry.number) {
      item = new QTreeWidgetItem;
      _list->insertTopLevelItem(row, item);
    }
    fill(*item, entry, now);
    ++row;
  }
  const bool any = !entries.empty();
  _list->setVisible(any);
  _empty->setVisible(!any);
  _show_detail();
}

void RecentJobsView::_show_detail() {
  const QTreeWidgetItem* item = _list->currentItem();
  const client::JobEntry* entry = nullptr;
  if (item != nullptr) {
    const std::uint64_t number = number_of(item);
    for (const client::JobEntry& candidate : _session->jobs().entries()) {
      if (candidate.number == number) entry = &candidate;
    }
  }
  // Shown once a job is chosen.
  _detail->setVisible(entry != nullptr);
  _detail->setText(entry ? job_detail_text(*entry) : QString());
}

}  // namespace marrowfen::gui
