#include "gui/printers_view.h"

#include <algorithm>
#include <cmath>

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "gui/agent_session.h"
#include "gui/desktop_support.h"
#include "gui/row_list.h"
#include "gui/status_marks.h"

namespace marrowfen::gui {

namespace {

enum Column { NAME, STATE, PAGE_SIZE, ADDRESS, ANSWERED, COLUMNS };

// Outside text as a cell shows it: one line, control characters escaped.
QString cell_text(const std::string& text) { return shown_text(QString::fromStdString(text), 200); }

}  // namespace

QString answered_ago(double seconds) {
  if (!(seconds >= 2)) return "just now";
  if (seconds < 60) return QString::number(static_cast<int>(seconds)) + " s ago";
  return QString::number(static_cast<int>(seconds / 60)) + " min ago";
}

PrintersView::PrintersView(AgentSession* session, QWidget* parent) : QWidget(parent), _session(session) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);

  auto* heading_row = new QHBoxLayout;
  auto* heading = new QLabel("Printers");
  QFont heading_font;
  heading_font.setPointSize(14);
  heading_font.setBold(true);
  heading->setFont(heading_font);
  heading_row->addWidget(heading);
  heading_row->addStretch();
  _test_label = new QPushButton("Print &Test Label");
  _test_label->setObjectName("printTestLabel");
  _test_label->setAccessibleDescription("Prints a test label on the chosen printer, with no job from Marrowfen.");
  connect(_test_label, &QPushButton::clicked, this, &PrintersView::print_test_label);
  heading_row->addWidget(_test_label);
  layout->addLayout(heading_row);

  _list = new RowList(1, 4);
  _list->setObjectName("printerList");
  _list->setColumnCount(COLUMNS);
  _list->setHeaderLabels({"Printer", "State", "Page size", "Address", "Last answer"});
  _list->setAccessibleName("Printers");
  _list->setAccessibleDescription("The printers that answered on this network. Enter prints a test label.");
  _list->header()->setStretchLastSection(false);
  _list->header()->setSectionResizeMode(NAME, QHeaderView::Stretch);
  for (int column : {STATE, PAGE_SIZE, ADDRESS, ANSWERED}) {
    _list->header()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
  }
  heading->setBuddy(_list);
  connect(_list, &QTreeWidget::currentItemChanged, this, [this] { _update_button(); });
  connect(_list, &QTreeWidget::itemActivated, this, [this] { print_test_label(); });
  layout->addWidget(_list, 1);

  _empty = new QLabel(NO_PRINTER_TEXT);
  _empty->setObjectName("noPrinterText");
  _empty->setWordWrap(true);
  _empty->setTextFormat(Qt::PlainText);
  // In the list's place, from its top.
  _empty->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  layout->addWidget(_empty, 1);

  connect(_session, &AgentSession::printers_changed, this, &PrintersView::refresh);
  connect(_session, &AgentSession::connected, this, &PrintersView::refresh);
  connect(_session, &AgentSession::signed_out, this, &PrintersView::refresh);
  // How long ago each printer answered changes by itself.
  _age_timer = new QTimer(this);
  connect(_age_timer, &QTimer::timeout, this, &PrintersView::refresh);
  _age_timer->start(1000);
  refresh();
}

const discovery::Printer* PrintersView::chosen() const {
  const QTreeWidgetItem* item = _list->currentItem();
  if (item == nullptr) return nullptr;
  const int row = _list->indexOfTopLevelItem(const_cast<QTreeWidgetItem*>(item));
  if (row < 0 || row >= static_cast<int>(_shown.size())) return nullptr;
  return &_shown[row];
}

void PrintersView::refresh() {
  std::vector<discovery::Printer> printers = _session->printers();
  const double now = _session->clock()->now();
  const bool same_rows = std::equal(printers.begin(), printers.end(), _shown.begin(), _shown.end(),
                                    [](const auto& a, const auto& b) { return a.external_key == b.external_key; });
  if (!same_rows) {
    const discovery::Printer* before = chosen();
    const std::string current = before ? before->external_key : std::string();
    _list->clear();
    for (std::size_t i = 0; i < printers.size(); ++i) new QTreeWidgetItem(_list);
    int keep = printers.empty() ? -1 : 0;
    for (std::size_t i = 0; i < printers.size(); ++i) {
      if (printers[i].external_key == current) keep = static_cast<int>(i);
    }
    if (keep >= 0) _list->setCurrentItem(_list->topLevelItem(keep));
  }
  for (std::size_t i = 0; i < printers.size(); ++i) {
    const discovery::Printer& printer = printers[i];
    QTreeWidgetItem* item = _list->topLevelItem(static_cast<int>(i));
    item->setText(NAME, cell_text(printer.name));
    item->setText(STATE, availability_word(printer.is_available));
    // The mark is drawn when the row comes and when its state changes.
    if (!same_rows || _shown[i].is_available != printer.is_available) {
      item->setIcon(STATE, availability_icon(printer.is_available));
    }
    item->setText(PAGE_SIZE, printer.default_page_size.empty() ? QString::fromUtf8("\u2014") : cell_text(printer.default_page_size));
    item->setText(ADDRESS, cell_text(printer.endpoint));
    item->setText(ANSWERED, answered_ago(now - printer.last_seen));
    item->setToolTip(NAME, cell_text(printer.name) + (printer.host.empty() ? QString() : " on " + cell_text(printer.host)));
  }
  _shown = std::move(printers);
  if (!same_rows) _list->updateGeometry();
  const bool any = !_shown.empty();
  _list->setVisible(any);
  _empty->setVisible(!any);
  _update_button();
}

void PrintersView::print_test_label() {
  const discovery::Printer* printer = chosen();
  if (printer == nullptr) return;
  _session->print_test_label(*printer);
}

void PrintersView::_update_button() { _test_label->setEnabled(chosen() != nullptr); }

}  // namespace marrowfen::gui
