#pragma once
// The signed-in agent of a front end that outlives its agents (the desktop):
// the configuration it enrolled with, the agent that runs for it, the one
// state every view of it shows, and the ways a session begins and ends: the
// start-up decision, sign-in completion, sign-out (stop, revoke, clear) and
// the program's end. Plain C++: gui/agent_session.h puts Qt signals over it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/agent_control.h"
#include "client/failure_reason.h"
#include "client/job_execution.h"
#include "client/job_history.h"
#include "client/print_job.h"
#include "config/config_store.h"
#include "discovery/printer.h"
#include "discovery/printer_discovery.h"
#include "journal/job_journal.h"
#include "platform/sync/clock.h"
#include "platform/sync/stop.h"

namespace marrowfen::client {

// What one agent tells its session, on the agent's thread; none may block.
class AgentListener {
 public:
  virtual ~AgentListener() = default;
  virtual void status_changed(const AgentStatus& status) = 0;
  virtual void job_finished(JobStatus status, const std::string& detail) = 0;
  // A job the agent received and executes now, as the recent jobs show it.
  virtual void job_received(const JobEntry& /*entry*/) {}
  // A request failure of a pass, by its reason; `ends` when it ends the agent,
  // otherwise one of an outage it waits out.
  virtual void request_failed(FailureReason /*reason*/, bool /*ends*/) {}
};

// The one way from an agent's thread to its listener. The agent holds it as
// long as it runs; the session closes it when it lets go of the agent, after
// which nothing more reaches the listener, so the listener may go at once
// although the agent still finishes its pass.
class AgentRelay {
 public:
  explicit AgentRelay(AgentListener& listener) : _listener(&listener) {}
  void status_changed(const AgentStatus& status);
  void job_finished(JobStatus status, const std::string& detail);
  void job_received(const JobEntry& entry);
  void request_failed(FailureReason reason, bool ends);
  // Returns once a call in progress has reached the listener.
  void close();

 private:
  std::mutex _mutex;
  AgentListener* _listener;
};

// Used on one thread (the desktop's GUI thread). The state is
// - `stopped` while no configuration is held (before sign-in, after sign-out),
// - `running` from the moment a configuration is taken, and then as the agent
//   reports it: `reconnecting` during an outage, `running` again after it,
// - `failed` once the agent has ended on a failure or could not be built;
//   only signing in again leaves it.
// `ready` is never the session's: an agent not yet running shows as running.
//
// It also keeps the recent jobs (JobHistory): each job the current agent
// receives, `printing` until its final status comes, and the test labels
// printed from this computer. A job whose final status never comes (its
// agent ended or went on without it) is shown `unknown`. Sign-out forgets them.
class AgentSession {
 public:
  // Each agent is made with `options`; their on_change and on_job_finished,
  // and the job_received and request_failed of their runner_events, are the
  // session's own. Jobs are timed on `clock` (wall-clock seconds).
  explicit AgentSession(AgentOptions options, std::shared_ptr<Clock> clock = system_clock());
  ~AgentSession();
  AgentSession(const AgentSession&) = delete;
  AgentSession& operator=(const AgentSession&) = delete;

  // The start-up decision: the stored configuration when it and its token can
  // be read; none when anything fails (not signed in, token gone, vault
  // unavailable, a config.json that cannot be read as one).
  static std::optional<config::AgentConfig> stored_config();

  // Holds `config` as the connected agent's; an agent already held runs on.
  // Whether the state changed (to running).
  bool take_config(const config::AgentConfig& config);
  // Starts the agent of the held configuration, which tells `listener` of its
  // status and jobs until the session lets go of it (the listener must live
  // that long); lets go of an agent held before. False, and the state failed,
  // when it cannot be built (its token cannot be read), which is logged as the
  // end of the connection.
  bool start_agent(AgentListener& listener);
  // The current agent's report, as its listener passed it on to this thread.
  // Whether the state changed.
  bool note(const AgentStatus& status);
  // The current agent's job reports, as its listener passed them on. A job
  // received while another is still `printing` ends that one `unknown`; a
  // final status without a job received adds one.
  void note_job_received(JobEntry entry);
  void note_job_finished(JobStatus status, const std::string& detail);
  // The current agent's request failure, as its listener passed it on.
  // Whether failure_reason() changed.
  bool note_request_failure(FailureReason reason, bool ends);

  // A test label for `printer`, `printing` from now on; its number.
  std::uint64_t begin_test_label(const discovery::Printer& printer);
  // The stop of the test labels under way (print_test_label observes it):
  // the program's end and sign-out ask for it; the labels after a sign-out
  // have a new one.
  StopToken test_label_stop() const { return _test_label_stop.token(); }
  // Its outcome; false when the entry has gone.
  bool finish_test_label(std::uint64_t number, const SubmissionOutcome& outcome);

  // Asks the current agent to stop; nothing waits for it.
  void stop();
  // The program's end: stops the test labels under way, and the current agent
  // as Ctrl-C stops the headless one, so that a job whose PDF the printer
  // holds is reported `unknown`, and waits up to `seconds` for the agent and
  // its thread to end.
  void stop_for_exit(double seconds);
  // Stops the test labels under way. Stops the agent and lets go of it, and
  // waits up to `seconds` for it to
  // end (and its thread), so that a job whose PDF the printer holds is
  // reported `unknown` while its token is still good; then gives the
  // outcomes its job journal still owes the service one last try and
  // discards the journal (report_owed_and_discard); then revokes the token at
  // the service (on this thread; a vault or request failure is ignored),
  // clears the stored configuration and forgets it. None held: nothing
  // happens. Returns the clearing's failure, if any: signing out goes on
  // regardless.
  std::optional<std::string> sign_out(double seconds);
  // Stops the agent, if any, and lets go of it (see start_agent).
  void let_go();
  // Another agent prints for this computer now (the system service): stops
  // the agent as the program's end does, so that a job whose PDF the printer
  // holds is reported `unknown`, waits up to `seconds` for it, lets go of it
  // and forgets the configuration, which stays stored for a later start (its
  // journal stays open for that start: what it owes is sent then). The
  // state is `stopped`. None held: nothing happens.
  void set_aside(double seconds);

  const std::optional<config::AgentConfig>& config() const { return _config; }
  AgentState state() const { return _state; }
  // The failure that ended the agent; empty unless failed (and when the agent
  // could not be built).
  const std::string& failure() const { return _failure; }
  // The current agent; none before the first start, after sign-out, and when
  // it could not be built. A failed agent stays held.
  const std::shared_ptr<AgentControl>& agent() const { return _agent; }
  // The current agent's discovery, or none.
  std::shared_ptr<discovery::PrinterDiscovery> discovery() const;
  // The current agent's printer listing (read now, pruning stale printers), or empty.
  std::vector<discovery::Printer> printers() const;
  // The job journal of the held configuration, opened at its agent's first
  // start and shared by its later agents; none before.
  const std::shared_ptr<journal::JobJournal>& journal() const { return _journal; }
  // Why the agent is as it is, in the reasons a person can act on: for
  // `failed`, what ended it (`other` when that was no request failure); for
  // `reconnecting`, the latest failure of the outage; none otherwise.
  std::optional<FailureReason> failure_reason() const;
  // Newest first.
  const JobHistory& jobs() const { return _jobs; }

 private:
  bool _set_state(AgentState state, std::string failure = {});
  // The agent's job still `printing`, if any, ends `unknown`.
  void _close_open_job();

  AgentOptions _options;
  std::shared_ptr<Clock> _clock;
  JobHistory _jobs;
  std::optional<std::uint64_t> _open_job;   // the current agent's job still printing
  std::optional<FailureReason> _ending_reason;   // of the request failure that ended the agent
  std::optional<FailureReason> _outage_reason;   // of the latest failure of the outage
  StopSource _test_label_stop;
  std::optional<config::AgentConfig> _config;
  std::shared_ptr<AgentControl> _agent;
  std::shared_ptr<AgentRelay> _relay;
  std::shared_ptr<journal::JobJournal> _journal;
  std::string _journal_key;   // whose journal it is
  AgentState _state = AgentState::stopped;
  std::string _failure;
};

}  // namespace marrowfen::client
