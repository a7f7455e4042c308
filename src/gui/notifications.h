#pragma once
// Which notifications the tray shows, and when: the agent stopped on a
// failure; an outage that has lasted more than two minutes, and its end; failed
// jobs, at most one notification a minute, counting the failures in between.
// Nothing for routine success. Time comes from a clock of its own, so tests
// run these rules in milliseconds. Texts from outside (a warehouse's name, a
// failure, a job's detail) go into a notification as plain text on one line,
// shortened, their control characters escaped (shown_text); whatever shows
// the notification makes that plain text safe for its own reader.

#include <functional>
#include <memory>
#include <optional>

#include <QString>

#include "client/agent_control.h"
#include "client/failure_reason.h"
#include "client/print_job.h"
#include "platform/sync/clock.h"

namespace marrowfen::gui {

inline constexpr double OUTAGE_NOTICE_AFTER = 120.0;   // seconds of an outage before it is announced
inline constexpr double JOB_FAILURE_NOTICE_GAP = 60.0;  // seconds between two job-failure notifications
inline constexpr int NOTIFICATION_TEXT_LIMIT = 160;     // characters of one outside text in a notification

struct Notification {
  enum class Kind { information, warning, critical };
  Kind kind = Kind::information;
  QString title;
  QString text;

  bool operator==(const Notification&) const = default;
};

class Notifications {
 public:
  using Show = std::function<void(const Notification&)>;
  Notifications(std::shared_ptr<Clock> clock, Show show);

  // The agent's new state; `warehouse` names the enrolment, `failure` is the
  // failure that stopped it (may be empty) and `reason` why, as a person can
  // act on it (none: not known); a stop of a known reason is told in its words
  // (stop_reason_text), any other with the failure's text. `stopped` is the
  // signed-out desktop.
  void state_changed(client::AgentState state, const QString& warehouse, const QString& failure,
                     std::optional<client::FailureReason> reason = std::nullopt);
  // The reason of the outage under way, as its latest failure gives it: the
  // outage's notice tells of a certificate or a proxy in their words.
  void reason_changed(std::optional<client::FailureReason> reason);
  // A job's final status and its detail.
  void job_finished(client::JobStatus status, const QString& detail);
  // A test label's outcome on `printer`: each one told, success too.
  void test_label_finished(const QString& printer, client::JobStatus status, const QString& detail);
  // Called about once a second: announces an outage once it has lasted long
  // enough, and the job failures counted since the last notification.
  void tick();

 private:
  void _show_job_failures();

  std::shared_ptr<Clock> _clock;
  Show _show;
  client::AgentState _state = client::AgentState::stopped;
  QString _warehouse;
  std::optional<double> _outage_since;
  std::optional<client::FailureReason> _outage_reason;
  bool _outage_announced = false;
  std::optional<double> _last_job_notice;
  int _unannounced_failures = 0;
  QString _last_failure_detail;
};

}  // namespace marrowfen::gui
