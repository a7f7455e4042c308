#pragma once
// The connected page's printers: each printer the current agent's discovery
// lists (the same listing as the tray's menu), with its name, its state, its
// default page size, its address and how long ago it answered, following the
// discovery live; what to check when none has answered; and the test label
// for the chosen printer (the button, or Enter on the list).

#include <string>
#include <vector>

#include <QWidget>

#include "discovery/printer.h"

class QFrame;
class QLabel;
class QPushButton;
class QTimer;
class QTreeWidget;

namespace marrowfen::gui {

class AgentSession;

inline constexpr const char* NO_PRINTER_TEXT =
    "No printer has answered yet. Is the printer service running on this network?";

// "just now", "12 s ago", "3 min ago": how long ago, in seconds, a printer answered.
QString answered_ago(double seconds);

class PrintersView : public QWidget {
  Q_OBJECT
 public:
  // Follows `session`, which outlives the view.
  explicit PrintersView(AgentSession* session, QWidget* parent = nullptr);

  QTreeWidget* list() const { return _list; }
  QLabel* empty_text() const { return _empty; }
  QPushButton* test_label_button() const { return _test_label; }
  QTimer* age_timer() const { return _age_timer; }
  // The printer whose row is current; none when no row is.
  const discovery::Printer* chosen() const;

 public Q_SLOTS:
  // Reads the session's listing: rows in its order, the current row kept.
  void refresh();
  // The test label for the chosen printer.
  void print_test_label();

 private:
  void _update_button();

  AgentSession* _session;
  std::vector<discovery::Printer> _shown;
  QTreeWidget* _list = nullptr;
  QLabel* _empty = nullptr;
  QPushButton* _test_label = nullptr;
  QTimer* _age_timer = nullptr;
};

}  // namespace marrowfen::gui
