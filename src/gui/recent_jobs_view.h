#pragma once
// The connected page's recent jobs: the session's last jobs, newest first, with
// their time, file, printer, copies and status (a coloured word with its mark),
// test labels marked as such; the chosen job's whole detail below the list.

#include <QString>
#include <QWidget>

#include "client/job_history.h"

class QLabel;
class QTreeWidget;

namespace marrowfen::gui {

class AgentSession;

inline constexpr const char* NO_JOB_TEXT = "No print jobs yet. Jobs from Marrowfen and test labels show here.";
inline constexpr const char* TEST_LABEL_FILE_TEXT = "Test label";

// A job's time as the list shows it: "14:03:12" on the day of `now`, else
// "2026-12-15 14:03" (local time; both wall-clock seconds).
QString job_time_text(double time, double now);

// What the detail line says of `entry`: its status and its detail in words.
QString job_detail_text(const client::JobEntry& entry);

class RecentJobsView : public QWidget {
  Q_OBJECT
 public:
  // Follows `session`, which outlives the view.
  explicit RecentJobsView(AgentSession* session, QWidget* parent = nullptr);

  QTreeWidget* list() const { return _list; }
  QLabel* empty_text() const { return _empty; }
  // The chosen job's detail; hidden while no job is chosen.
  QLabel* detail() const { return _detail; }

 public Q_SLOTS:
  // Reads the session's jobs: rows newest first, the current row kept.
  void refresh();

 private:
  void _show_detail();

  AgentSession* _session;
  QTreeWidget* _list = nullptr;
  QLabel* _empty = nullptr;
  QLabel* _detail = nullptr;
};

}  // namespace marrowfen::gui
