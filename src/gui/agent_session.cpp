/*
 * Runs the desktop's agent session on the GUI thread and turns what happens on other threads into
 * Qt signals. Agent reports, test label outcomes and service looks each arrive as a queued call on
 * a QObject living on the GUI thread, which updates the core or the service mode first and emits
 * afterwards. A look at the system service decides whether the user's own agent is set aside or
 * resumed. Detached threads share small mutex-guarded structs with the session through shared
 * pointers, so those structs outlive it, and the destructor clears the receiver pointers before
 * the receivers go.
 */
#include "gui/agent_session.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include <QMetaObject>
#include <QTimer>

#include "client/test_label.h"
#include "marrowfen/version.h"
#include "platform/log/logging.h"
#include "platform/sync/stop.h"
#include "platform/thread/thread_name.h"

namespace marrowfen::gui {

namespace {

constexpr const char* TEST_LABEL_THREAD_NAME = "marrowfen-test-label";
constexpr const char* SERVICE_LOOK_THREAD_NAME = "marrowfen-service-look";
// How long quitting waits for a test label under way, once its transfer is cut short.
constexpr double TEST_LABEL_EXIT_WAIT = 2.0;
// The outcome of a test label that Quit or sign-out cut short.
constexpr const char* TEST_LABEL_STOPPED =
    "Stopped before the printer answered; the test label may or may not have printed.";

log::Logger& logger() { return log::get_logger(log::LOGGER_NAME); }

}  // namespace

// Each override copies its arguments into a lambda queued to this object, because the references
// belong to the agent's thread and the lambda runs later. It must be created on the GUI thread,
// since a queued call runs on the thread its receiver lives on.
class AgentSession::Receiver : public QObject, public client::AgentListener {
 public:
  explicit Receiver(AgentSession& session) : _session(session) {}

  // On the agent's thread, through the agent's relay.
  void status_changed(const client::AgentStatus& status) override {
    QMetaObject::invokeMethod(this, [this, status] { _session._delivered(status); }, Qt::QueuedConnection);
  }
  void job_finished(client::JobStatus status, const std::string& detail) override {
    QMetaObject::invokeMethod(
        this,
        [this, status, detail] {
          // The history is updated before the signals, so a slot that reads jobs() already finds
          // the finished job.
          _session._core.note_job_finished(status, detail);
          Q_EMIT _session.jobs_changed();
          Q_EMIT _session.job_finished(status, QString::fromStdString(detail));
        },
        Qt::QueuedConnection);
  }
  void job_received(const client::JobEntry& entry) override {
    QMetaObject::invokeMethod(
        this,
        [this, entry] {
          _session._core.note_job_received(entry);
          Q_EMIT _session.jobs_changed();
        },
        Qt::QueuedConnection);
  }
  void request_failed(client::FailureReason reason, bool ends) override {
    QMetaObject::invokeMethod(
        this,
        [this, reason, ends] {
          if (_session._core.note_request_failure(reason, ends)) Q_EMIT _session.failure_reason_changed();
        },
        Qt::QueuedConnection);
  }

 private:
  AgentSession& _session;
};

// The test labels' threads tell their outcome to `receiver` (a child of the
// session) while it is there; the session counts them to wait for them at
// the end.
struct AgentSession::TestLabels {
  std::mutex mutex;
  std::condition_variable ended;
  // Guarded by `mutex`: raised on the GUI thread before a label's thread starts and lowered by
  // that thread as its last step, so zero means that no outcome is still to be posted.
  int running = 0;
  // Null once the session is being destroyed. A thread must check it and post to it under the same
  // hold of `mutex`.
  QObject* receiver = nullptr;
};

// The looks at the service tell what they saw to `receiver` (a child of the
// session) while it is there; one look at a time.
struct AgentSession::ServiceLooks {
  std::mutex mutex;
  // Set by refresh_service before its thread starts and cleared by that thread, whether or not the
  // look succeeded.
  bool under_way = false;
  QObject* receiver = nullptr;
};

// The initialisers rely on the declaration order in the class: `_clock` comes before `_core`, so
// the core gets the finished clock, also when a null one was passed.
AgentSession::AgentSession(client::AgentOptions agent_options, QObject* parent, std::shared_ptr<Clock> clock,
                           ServiceObserver observe_service)
    : QObject(parent),
      _clock(clock ? std::move(clock) : system_clock()),
      _core(std::move(agent_options), _clock),
      _test_labels(std::make_shared<TestLabels>()),
      _observe_service(observe_service ? std::move(observe_service) : ServiceObserver(&service::observe_system_service)),
      _service_looks(std::make_shared<ServiceLooks>()) {
  _test_labels->receiver = new QObject(this);
  _service_looks->receiver = new QObject(this);
  _printer_timer = new QTimer(this);
  connect(_printer_timer, &QTimer::timeout, this, &AgentSession::refresh_printers);
  _printer_timer->start(1000);
  _service_timer = new QTimer(this);
  connect(_service_timer, &QTimer::timeout, this, &AgentSession::refresh_service);
  // The first timed look comes only after a full interval; start() makes the earlier one that the
  // start-up decision needs.
  _service_timer->start(SERVICE_WATCH_MS);
}

AgentSession::~AgentSession() {
  // Nothing reaches the receivers once the agent's relay and the test labels'
  // and the service looks' ways are closed.
  _core.let_go();
  {
    std::lock_guard lock(_service_looks->mutex);
    _service_looks->receiver = nullptr;
  }
  // Taking the lock waits for a thread that is just posting its outcome. Later threads find null
  // and only count themselves out, on a struct they still hold a share of.
  std::lock_guard lock(_test_labels->mutex);
  _test_labels->receiver = nullptr;
}

bool AgentSession::start() {
  service::ServiceObservation seen;
  try {
    seen = _observe_service();
  } catch (const std::exception&) {
    // Nothing could be seen of a service: the user's own agent it is.
  }
  _service_seen(std::move(seen));
  // In service mode this is true without touching the stored enrolment; otherwise resume()
  // decides.
  return service_mode() || resume();
}

void AgentSession::refresh_service() {
  {
    std::lock_guard lock(_service_looks->mutex);
    if (_service_looks->under_way) return;
    _service_looks->under_way = true;
  }
  // The thread works on copies of the shared struct and the observer. It passes `this` on but does
  // not use it itself, as the session may be gone before the look ends.
  std::thread worker([this, looks = _service_looks, observe = _observe_service] {
    threads::set_current_thread_name(SERVICE_LOOK_THREAD_NAME);
    service::ServiceObservation seen;
    bool looked = true;
    try {
      seen = observe();
    } catch (...) {
      // A failed look is dropped and the session keeps its present mode, unlike in start(), where
      // an empty observation is used because there is no earlier mode to keep.
      looked = false;
    }
    // Held across the check and the post, so the destructor cannot delete the receiver in between.
    // The call is only queued here, so _service_seen does not run under the lock.
    std::lock_guard lock(looks->mutex);
    looks->under_way = false;
    if (looked && looks->receiver != nullptr) {
      QMetaObject::invokeMethod(
          looks->receiver, [this, seen = std::move(seen)]() mutable { _service_seen(std::move(seen)); },
          Qt::QueuedConnection);
    }
  });
  worker.detach();
}

void AgentSession::_service_seen(service::ServiceObservation seen) {
  // A snapshot that cannot be read (broken, too large, not readable) tells
  // nothing to go by: it counts as none.
  seen.snapshot_error.reset();
  try {
    std::error_code ignored;
    // With the error code, a path that cannot be examined counts as no enrolment instead of
    // throwing; the handler below covers a failure to find the directory.
    _own_enrolment = std::filesystem::exists(config::config_dir() / "config.json", ignored);
  } catch (const std::exception&) {
    _own_enrolment = false;
  }
  if (service::service_present(seen)) {
    // Only the first sighting switches modes. Later looks just replace the observation and emit
    // service_changed, even when nothing differs.
    if (!_service) {
      _service_timer->setInterval(SERVICE_REFRESH_MS);
      if (_core.config()) {
        logger().warning(
            "The system service prints for this computer: this desktop's own agent stops, so that no job prints "
            "twice.");
        // Taken before the core changes, because _tell_state compares against it; the other
        // methods that change the core do the same.
        const client::AgentState before = _core.state();
        _core.set_aside(AGENT_SET_ASIDE_WAIT);
        // The receiver goes only after set_aside, while no relay calls it any more. Deleting it
        // also discards the reports still queued to it.
        _receiver.reset();
        _tell_state(before);
        Q_EMIT jobs_changed();
      } else if (_own_enrolment) {
        logger().info(
            "The system service prints for this computer: this desktop's own enrolment does not start, so that no "
            "job prints twice.");
      }
    }
    _service = std::move(seen);
    Q_EMIT service_changed();
    return;
  }
  if (!_service) return;
  // Must come before resume(), which refuses to do anything while `_service` holds a value.
  _service.reset();
  _service_timer->setInterval(SERVICE_WATCH_MS);
  logger().info("The system service no longer prints for this computer.");
  resume();
  Q_EMIT service_changed();
}

// A receiver is kept even when start_agent could not build an agent, so the core's agent decides
// here.
client::AgentListener* AgentSession::agent_listener() const { return _core.agent() ? _receiver.get() : nullptr; }

bool AgentSession::resume() {
  if (service_mode()) return false;
  std::optional<config::AgentConfig> stored = client::AgentSession::stored_config();
  if (!stored) return false;
  sign_in_completed(*stored);
  return true;
}

void AgentSession::sign_in_completed(const config::AgentConfig& config) {
  if (service_mode()) {
    // A sign-in that was under way when the service took over: its enrolment
    // is stored and waits until the service is gone.
    _own_enrolment = true;
    Q_EMIT service_changed();
    return;
  }
  take_config(config);
  start_agent();
}

void AgentSession::take_config(const config::AgentConfig& config) {
  const client::AgentState before = _core.state();
  _core.take_config(config);
  Q_EMIT connected(config);
  _tell_state(before);
}

void AgentSession::start_agent() {
  const client::AgentState before = _core.state();
  auto receiver = std::make_unique<Receiver>(*this);
  // The new receiver is handed over while `_receiver` still owns the old one. Replacing it first
  // would delete an object that the earlier agent's thread may still be calling.
  _core.start_agent(*receiver);
  // The earlier agent's relay is closed now: its receiver can go.
  _receiver = std::move(receiver);
  _tell_state(before);
  // A job the earlier agent had under way is no longer followed.
  Q_EMIT jobs_changed();
}

void AgentSession::sign_out(double seconds) {
  // Without a configuration nothing is emitted, so a second call does not announce signed_out
  // again.
  if (!_core.config()) return;
  const client::AgentState before = _core.state();
  const std::optional<std::string> failure = _core.sign_out(seconds);
  _receiver.reset();
  if (failure) Q_EMIT sign_out_incomplete(QString::fromStdString(*failure));
  _tell_state(before);
  Q_EMIT jobs_changed();
  Q_EMIT signed_out();
}

void AgentSession::stop() { _core.stop(); }

void AgentSession::quit(double seconds) {
  // The test labels' transfers are cut short with the agent's.
  _core.stop_for_exit(seconds);
  std::unique_lock lock(_test_labels->mutex);
  if (_test_labels->running == 0) return;
  // The wait releases the mutex so that the label threads can count themselves out. When the time
  // runs out quitting goes on, and the detached threads are left behind.
  _test_labels->ended.wait_for(lock, std::chrono::duration<double>(TEST_LABEL_EXIT_WAIT),
                               [this] { return _test_labels->running == 0; });
}

int AgentSession::test_labels_under_way() const {
  std::lock_guard lock(_test_labels->mutex);
  return _test_labels->running;
}

void AgentSession::print_test_label(const discovery::Printer& printer) {
  // The number ties this label's later outcome to its entry in the job history, so two labels on
  // one printer stay apart.
  const std::uint64_t number = _core.begin_test_label(printer);
  Q_EMIT jobs_changed();
  logger().info("Printing a test label on %s at %s.", printer.name, printer.endpoint);
  {
    std::lock_guard lock(_test_labels->mutex);
    ++_test_labels->running;
  }
  // Time and stop handle are taken here on the GUI thread, and the printer is copied, since the
  // caller's reference may not last as long as the transfer.
  std::thread worker([this, labels = _test_labels, printer, number, now = _clock->now(),
                       stop = _core.test_label_stop()] {
    threads::set_current_thread_name(TEST_LABEL_THREAD_NAME);
    client::SubmissionOutcome outcome;
    try {
      outcome = client::print_test_label(printer, now, {client::SUBMIT_CONNECT_TIMEOUT, client::SUBMIT_READ_TIMEOUT,
                                                        client::SUBMIT_TOTAL_TIMEOUT},
                                         stop);
    } catch (const Stopped&) {
      // A cut-short transfer is `unknown` rather than `failed`, because the printer may already
      // have received the label.
      outcome = {client::JobStatus::unknown, TEST_LABEL_STOPPED};
    } catch (const std::exception& failure) {
      outcome = {client::JobStatus::failed, failure.what()};
    } catch (...) {
      // No exception may leave a thread's function, as that would end the whole program; this
      // catches what does not derive from std::exception.
      outcome = {client::JobStatus::failed, client::UNEXPECTED_FAILURE};
    }
    // The outcome is queued before the count drops, under one lock, so when quit() sees zero each
    // outcome has already been posted.
    std::lock_guard lock(labels->mutex);
    if (labels->receiver != nullptr) {
      QMetaObject::invokeMethod(
          labels->receiver,
          [this, number, name = QString::fromStdString(printer.name), outcome] {
            _test_label_done(number, name, outcome);
          },
          Qt::QueuedConnection);
    }
    --labels->running;
    labels->ended.notify_all();
  });
  worker.detach();
}

void AgentSession::_test_label_done(std::uint64_t number, const QString& printer,
                                    const client::SubmissionOutcome& outcome) {
  const char* status = client::job_status_text(outcome.status);
  if (outcome.status == client::JobStatus::succeeded) {
    logger().info("Test label on %s finished with status %s: %s", printer.toStdString(), status, outcome.detail);
  } else {
    logger().warning("Test label on %s finished with status %s: %s", printer.toStdString(), status, outcome.detail);
  }
  // The core's answer decides only whether the job views refresh; test_label_finished is emitted
  // in either case.
  if (_core.finish_test_label(number, outcome)) Q_EMIT jobs_changed();
  Q_EMIT test_label_finished(printer, outcome.status, QString::fromStdString(outcome.detail));
}

void AgentSession::refresh_printers() {
  Json listed = discovery::api_list(_core.printers());
  // An empty `_listed_printers` means nothing was told yet, so the first reading is announced even
  // if it lists no printers.
  if (_listed_printers && *_listed_printers == listed) return;
  _listed_printers = std::move(listed);
  Q_EMIT printers_changed();
}

void AgentSession::_delivered(const client::AgentStatus& status) {
  const bool changed = _core.note(status);
  // A failed status refreshes the job views even if the state was `failed` already, and does so
  // before state_changed.
  if (status.state == client::AgentState::failed) Q_EMIT jobs_changed();
  if (changed) Q_EMIT state_changed(_core.state());
}

void AgentSession::_tell_state(client::AgentState before) {
  if (_core.state() != before) Q_EMIT state_changed(_core.state());
}

}  // namespace marrowfen::gui
