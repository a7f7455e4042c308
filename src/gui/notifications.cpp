#include "gui/notifications.h"

#include <utility>

#include "gui/desktop_support.h"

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

void Notifications::state_changed(client::AgentState state, const QString& warehouse, const QString& reason) {
  using client::AgentState;
  const AgentState before = std::exchange(_state, state);
  _warehouse = warehouse;
  if (state == before) return;
  switch (state) {
    case AgentState::failed: {
      QString text = "Labels are not printing";
      if (!reason.trimmed().isEmpty()) text += ": " + shortened(reason);
      text += ". Open Marrowfen Connect, sign out and sign in again.";
      _show({Notification::Kind::critical, "Marrowfen Connect stopped", text});
      _outage_since.reset();
      _outage_announced = false;
      break;
    }
    case AgentState::reconnecting:
      _outage_since = _clock->now();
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
    _show({Notification::Kind::warning, "Marrowfen cannot be reached",
           "Labels are not printing: Marrowfen has not answered for more than 2 minutes. Marrowfen Connect keeps "
           "trying; check this computer's network connection."});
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
