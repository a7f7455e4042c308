#include "gui/notifications.h"

#include <utility>

#include "gui/desktop_support.h"
#include "gui/reason_words.h"

namespace marrowfen::gui {

namespace {

// An outside text as a notification can show it: the desktop's bubbles keep
// a few lines at most.
QString shortened(const QString& text) { return shown_text(text.simplified(), NOTIFICATION_TEXT_LIMIT); }

// `text` as a sentence: ending in a full stop.
QString sentence(const QString& text) {
  if (text.isEmpty() || text.endsWith('.') || text.endsWith('!') || text.endsWith('?')) return text;
  return text + ".";
}

}  // namespace

Notifications::Notifications(std::shared_ptr<Clock> clock, Show show)
    : _clock(clock ? std::move(clock) : system_clock()), _show(std::move(show)) {}

void Notifications::state_changed(client::AgentState state, const QString& warehouse, const QString& failure,
                                  std::optional<client::FailureReason> reason) {
  using client::AgentState;
  const AgentState before = std::exchange(_state, state);
  _warehouse = warehouse;
  if (state == before) return;
  if (state != AgentState::reconnecting) _outage_reason.reset();
  switch (state) {
    case AgentState::failed: {
      QString text;
      if (reason && *reason != client::FailureReason::other) {
        text = "Labels are not printing. " + stop_reason_text(*reason);
      } else {
        text = "Labels are not printing";
        if (!failure.trimmed().isEmpty()) text += ": " + shortened(failure);
        text += ". Open Marrowfen Connect, sign out and sign in again.";
      }
      _show({Notification::Kind::critical, "Marrowfen Connect stopped", text});
      _outage_since.reset();
      _outage_announced = false;
      break;
    }
    case AgentState::reconnecting:
      _outage_since = _clock->now();
      _outage_reason = reason;
      _outage_announced = false;
      break;
    case AgentState::ready:
    case AgentState::running:
      if (_outage_announced) {
        _show({Notification::Kind::information, "Connection restored",
               "Marrowfen Connect is connected to " + shortened(warehouse) + " again; labels print again."});
      }
      _outage_since.reset();
      _outage_announced = false;
      break;
    case AgentState::stopped:
      _outage_since.reset();
      _outage_announced = false;
      _last_job_notice.reset();
      _unannounced_failures = 0;
      break;
  }
}

void Notifications::reason_changed(std::optional<client::FailureReason> reason) { _outage_reason = reason; }

void Notifications::test_label_finished(const QString& printer, client::JobStatus status, const QString& detail) {
  const QString name = shortened(printer);
  switch (status) {
    case client::JobStatus::succeeded:
      _show({Notification::Kind::information, "Test label printed",
             name + " took the test label. If no label came out, check the printer's labels and power."});
      return;
    case client::JobStatus::unknown:
      _show({Notification::Kind::warning, "Test label not confirmed",
             name + " did not answer after taking the test label; it may or may not have printed."});
      return;
    case client::JobStatus::failed:
    case client::JobStatus::printing:
      break;
  }
  _show({Notification::Kind::warning, "Test label failed", name + ": " + sentence(shortened(detail))});
}

void Notifications::job_finished(client::JobStatus status, const QString& detail) {
  if (status != client::JobStatus::failed) return;
  ++_unannounced_failures;
  _last_failure_detail = detail;
  if (!_last_job_notice || _clock->now() - *_last_job_notice >= JOB_FAILURE_NOTICE_GAP) _show_job_failures();
}

void Notifications::tick() {
  const double now = _clock->now();
  if (_state == client::AgentState::reconnecting && _outage_since && !_outage_announced &&
      now - *_outage_since > OUTAGE_NOTICE_AFTER) {
    _outage_announced = true;
    const QString known = _outage_reason ? outage_reason_text(*_outage_reason) : QString();
    _show({Notification::Kind::warning, "Marrowfen cannot be reached",
           known.isEmpty() ? QString("Labels are not printing: Marrowfen has not answered for more than 2 minutes. "
                                     "Marrowfen Connect keeps trying; check this computer's network connection.")
                           : "Labels are not printing. " + known});
  }
  if (_unannounced_failures > 0 && _last_job_notice && now - *_last_job_notice >= JOB_FAILURE_NOTICE_GAP) {
    _show_job_failures();
  }
}

void Notifications::_show_job_failures() {
  _last_job_notice = _clock->now();
  const int count = std::exchange(_unannounced_failures, 0);
  if (count == 1) {
    _show({Notification::Kind::warning, "Print job failed",
           sentence(shortened(_last_failure_detail)) + " See the activity log in Marrowfen Connect."});
  } else {
    _show({Notification::Kind::warning, "Print jobs failed",
           QString::number(count) + " print jobs failed in the last minute. The last: " +
               sentence(shortened(_last_failure_detail)) + " See the activity log in Marrowfen Connect."});
  }
}

}  // namespace marrowfen::gui
