#pragma once
// The desktop's signed-in agent as one model that is no widget: it owns the
// configuration, the running agent and its state (client::AgentSession), and
// tells the pages, the tray and the notifications of every change through
// signals, all on the GUI thread. They observe it and call it; none of them
// reads another.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>

#include "client/agent_session.h"
#include "config/config_store.h"
#include "discovery/printer.h"
#include "discovery/printer_discovery.h"
#include "gui/qt_types.h"
#include "platform/json/json.h"
#include "platform/sync/clock.h"
#include "service/service_view.h"

class QTimer;

namespace marrowfen::gui {

// How the desktop learns of this computer's system service: what can be seen
// of it now. Called off the GUI thread (it may ask the service manager), and
// once on it for the start-up decision.
using ServiceObserver = std::function<service::ServiceObservation()>;

// How often the session looks at the system service: while the computer
// prints through it, and otherwise (a service set up meanwhile takes over).
inline constexpr int SERVICE_REFRESH_MS = 2000;
inline constexpr int SERVICE_WATCH_MS = 5000;
// How long taking over from the user's own agent waits for it to end: the
// few seconds in which a job that the printer holds is reported `unknown`.
inline constexpr double AGENT_SET_ASIDE_WAIT = 6.0;

// The session is in one of two modes. On its own, it holds the user's
// enrolment and agent, as below. Beside the system service (the service runs
// here, or starts with the system) the computer prints through the service:
// no agent of the user's runs, since two agents of one computer would print
// each job twice, and the session holds what it last saw of the service,
// looked at every SERVICE_REFRESH_MS. A service snapshot that cannot be read
// counts as none. When the service goes, the session is on its own again and
// resumes the user's stored enrolment, if any.
class AgentSession : public QObject {
  Q_OBJECT
 public:
  // Each agent is made with `agent_options`. Reads the printer listing every
  // second (which also prunes stale printers) and tells of its changes. Jobs
  // are timed on `clock` (wall-clock seconds, as the printers' last_seen).
  // Looks at the system service through `observe_service`
  // (service::observe_system_service when empty).
  explicit AgentSession(client::AgentOptions agent_options, QObject* parent = nullptr,
                        std::shared_ptr<Clock> clock = system_clock(), ServiceObserver observe_service = {});
  ~AgentSession() override;

  // Whether this computer prints through the system service now.
  bool service_mode() const { return _service.has_value(); }
  // What was last seen of the service, while in service mode.
  const std::optional<service::ServiceObservation>& service() const { return _service; }
  // Whether the user has an enrolment of their own (config.json), which does
  // not run while the service prints. Read at each look at the service.
  bool own_enrolment() const { return _own_enrolment; }
  QTimer* service_timer() const { return _service_timer; }

  // The configuration of the connected agent; none before sign-in and after sign-out.
  const std::optional<config::AgentConfig>& config() const { return _core.config(); }
  client::AgentState state() const { return _core.state(); }
  // The failure that stopped the agent (may be empty).
  QString stop_reason() const { return QString::fromStdString(_core.failure()); }
  // The current agent; none before the first start, after sign-out, and when
  // it could not be built.
  const std::shared_ptr<client::AgentControl>& agent() const { return _core.agent(); }
  std::shared_ptr<discovery::PrinterDiscovery> discovery() const { return _core.discovery(); }
  // The current agent's printer listing, read now; empty without an agent.
  std::vector<discovery::Printer> printers() const { return _core.printers(); }
  QTimer* printer_timer() const { return _printer_timer; }
  // The recent jobs, newest first (client::AgentSession).
  const client::JobHistory& jobs() const { return _core.jobs(); }
  // Why the agent stopped, or cannot reach the service (client::AgentSession).
  std::optional<client::FailureReason> failure_reason() const { return _core.failure_reason(); }
  // Test labels whose printer has not answered yet.
  int test_labels_under_way() const;
  const std::shared_ptr<Clock>& clock() const { return _clock; }
  // What the current agent's relay calls on the agent's thread (tests send
  // notices through it as an agent would); none without an agent.
  client::AgentListener* agent_listener() const;

 public Q_SLOTS:
  // The start-up decision, on the GUI thread: service mode when the system
  // service is here; otherwise resume(). Whether a page other than sign-in
  // is due.
  bool start();
  // With a stored configuration whose token can be read, connects as
  // sign_in_completed does and returns true; in service mode, false.
  bool resume();
  // Looks at the system service on a thread of its own (the timer's slot);
  // nothing while a look is under way. Entering service mode sets the user's
  // agent aside (client::AgentSession::set_aside); leaving it resumes.
  void refresh_service();
  // A sign-in stored `config`: connects to it and starts its agent.
  void sign_in_completed(const marrowfen::config::AgentConfig& config);
  // The two steps of a connection. take_config holds `config` and tells the
  // views (connected, then state_changed), nothing more; start_agent starts
  // the agent of the held configuration (failed when it cannot be built).
  void take_config(const marrowfen::config::AgentConfig& config);
  void start_agent();
  // Signs out without asking: stop (the test labels under way too), wait up
  // to `seconds` for the agent, revoke, clear (see client::AgentSession); the
  // agent tells nothing more. A failure to clear is told first
  // (sign_out_incomplete), then the state and signed_out follow.
  void sign_out(double seconds);
  // Asks the agent to stop; nothing waits for it.
  void stop();
  // Quit: stops the agent as Ctrl-C would, and the test labels under way, and
  // waits up to `seconds` for the agent, then a moment for the labels.
  void quit(double seconds);
  // Prints a test label on `printer` (client::print_test_label) on a thread of
  // its own: `printing` among the jobs at once, then its outcome there and
  // through test_label_finished.
  void print_test_label(const marrowfen::discovery::Printer& printer);
  // Reads the printer listing and tells of a change (the timer's slot).
  void refresh_printers();

 Q_SIGNALS:
  // A configuration was taken: the connected page and the tray show it.
  void connected(const marrowfen::config::AgentConfig& config);
  void state_changed(marrowfen::client::AgentState state);
  // The listing differs from the one last read (in what the service is told
  // of a printer); also at the first reading.
  void printers_changed();
  // A job of the current agent ended with `status` (succeeded, failed or unknown).
  void job_finished(marrowfen::client::JobStatus status, const QString& detail);
  // The recent jobs changed: one came, or one ended.
  void jobs_changed();
  // failure_reason() changed while the state stayed (an outage's latest failure).
  void failure_reason_changed();
  // A test label's outcome on the printer named `printer`.
  void test_label_finished(const QString& printer, marrowfen::client::JobStatus status, const QString& detail);
  // Sign-out could not clear the stored configuration; it signs out regardless.
  void sign_out_incomplete(const QString& message);
  // Sign-out has forgotten the configuration and the agent.
  void signed_out();
  // Service mode began or ended, or the service was looked at again.
  void service_changed();

 private:
  // Receives one agent's reports on its thread and hands them to the GUI
  // thread, through events queued to itself: once the session has let go of
  // the agent and deleted its receiver, a report still queued reaches nobody.
  class Receiver;
  // What the test labels' threads share with the session.
  struct TestLabels;
  // What the threads that look at the service share with the session.
  struct ServiceLooks;

  void _delivered(const client::AgentStatus& status);
  void _test_label_done(std::uint64_t number, const QString& printer, const client::SubmissionOutcome& outcome);
  // state_changed, unless the state is still `before`.
  void _tell_state(client::AgentState before);
  // What a look at the service found, on the GUI thread.
  void _service_seen(service::ServiceObservation seen);

  std::unique_ptr<Receiver> _receiver;   // of the current agent
  std::shared_ptr<Clock> _clock;
  client::AgentSession _core;
  std::shared_ptr<TestLabels> _test_labels;
  QTimer* _printer_timer = nullptr;
  std::optional<Json> _listed_printers;   // as last told
  ServiceObserver _observe_service;
  std::shared_ptr<ServiceLooks> _service_looks;
  std::optional<service::ServiceObservation> _service;   // in service mode
  bool _own_enrolment = false;
  QTimer* _service_timer = nullptr;
};

}  // namespace marrowfen::gui
