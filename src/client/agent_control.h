#pragma once
// One running agent as a front end holds it: its discovery, its client for one
// configuration and the AgentRunner over both, run on the calling thread (the
// command line) or on a background thread of its own (the desktop), stopped on
// request, with the way it ended.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/agent_runner.h"
#include "config/config_store.h"
#include "discovery/printer_discovery.h"
#include "journal/job_journal.h"
#include "platform/sync/event.h"
#include "platform/sync/stop.h"

namespace marrowfen::client {

inline constexpr const char* AGENT_THREAD_NAME = "marrowfen-connect-agent";
// The text of a failure that carries none of its own.
inline constexpr const char* UNEXPECTED_FAILURE = "unexpected failure";

enum class AgentState {
  ready,    // built, not yet run
  running,  // its loop runs
  reconnecting,  // its loop runs and waits out an outage of the service
  stopped,  // ended by stop()
  failed,   // ended by a failure, whose text it keeps
};

// The state's name: "ready", "running", "reconnecting", "stopped", "failed".
const char* state_text(AgentState state);

struct AgentStatus {
  AgentState state = AgentState::ready;
  std::string failure;  // the failure's text, once failed

  bool operator==(const AgentStatus&) const = default;
};

struct AgentOptions {
  // Makes the agent's discovery; a PrinterDiscovery on the real network when empty.
  std::function<std::shared_ptr<discovery::PrinterDiscovery>()> make_discovery;
  double interval = DEFAULT_INTERVAL;
  // How long the run waits for discovery's first answers before its first job.
  double discovery_start_wait = DISCOVERY_START_WAIT;
  // Told of every change of status, on the thread that runs the agent, after
  // the change (and, on the agent's own thread, after the failure's log line).
  // Must not block: the agent goes on only once it returns.
  std::function<void(const AgentStatus&)> on_change;
  // Told of each job's final status (succeeded, failed or unknown) and its
  // detail, on the agent's thread; must not block either.
  std::function<void(JobStatus status, const std::string& detail)> on_job_finished;
  // Told each time the loop shows that it is alive, with the seconds within
  // which its next sign of life is due (RunnerEvents::progress); on the
  // agent's thread, must not block either.
  std::function<void(double seconds)> on_progress;
  // The agent's job journal. Without one, the agent opens the journal of its
  // configuration in `journal_dir`, or in config::state_dir() when that is empty.
  std::shared_ptr<journal::JobJournal> journal;
  std::filesystem::path journal_dir;
  // The run's further events, handed to its runner as they are; their
  // outage_began, connection_restored, job_finished and progress are the
  // agent's own (on_change, on_job_finished and on_progress tell of those).
  RunnerEvents runner_events;
};

// The job journal of `config` in `directory` (config::state_dir() when empty).
std::shared_ptr<journal::JobJournal> open_agent_journal(const config::AgentConfig& config,
                                                        const std::filesystem::path& directory = {});

// Serves one run. Held through a std::shared_ptr: an agent started on its own
// thread keeps itself alive until that thread ends, so its owner may let go of
// it at any time (once stopped, the thread ends by itself within the bounds of
// the stop: a request cut short, a held job reported `unknown`).
class AgentControl : public std::enable_shared_from_this<AgentControl> {
 public:
  // Makes the discovery, then the client for `config`, which reads the token
  // (the store's ConfigError when it cannot), then opens the job journal
  // (unless given one) and makes the runner. Nothing starts.
  explicit AgentControl(const config::AgentConfig& config, AgentOptions options = {});
  // A thread of start() that has not been joined is left to end by itself.
  ~AgentControl();
  AgentControl(const AgentControl&) = delete;
  AgentControl& operator=(const AgentControl&) = delete;

  // Runs the agent on the calling thread until stop() or a failure that ends
  // the run; the failure is raised again after the runner's final steps, a
  // stop returns.
  void run();
  // Runs the agent on a background thread named AGENT_THREAD_NAME, which
  // join() waits for. A failure that ends it is logged as "Connection stopped:
  // %s" (ERROR, with the failure's description) before the status says so; an
  // end by stop() logs nothing more than the runner does.
  void start();
  // Callable from any thread; returns at once. The agent's one stop: its
  // waits end and its requests are cut short (a job whose PDF the printer
  // holds is reported `unknown` first), then the run ends.
  void stop();

  AgentStatus status() const;
  // Waits up to `seconds` for the run to end; whether it has.
  bool wait_until_ended(double seconds);
  // Waits up to `seconds` for the run to end and, once it has, for its thread
  // (start()); whether both have. A thread still running is left to end by
  // itself.
  bool join(double seconds);
  const std::shared_ptr<discovery::PrinterDiscovery>& discovery() const { return _discovery; }
  const std::shared_ptr<journal::JobJournal>& journal() const { return _journal; }

 private:
  // Runs the loop and records how it ended; `log_failure` writes the
  // "Connection stopped" line first.
  void _run(bool log_failure);
  void _set_status(AgentStatus status);

  AgentOptions _options;
  std::shared_ptr<discovery::PrinterDiscovery> _discovery;
  std::shared_ptr<journal::JobJournal> _journal;
  std::shared_ptr<AgentRunner> _runner;
  mutable std::mutex _mutex;
  AgentStatus _status;
  Event _ended;
  std::mutex _thread_mutex;
  std::thread _thread;   // of start(), until joined
};

// The desktop's start: builds an agent for `config` and starts it on its own
// thread. When it cannot be built (the token cannot be read), logs that as the
// end of the connection, "Connection stopped: %s", and returns none.
std::shared_ptr<AgentControl> start_agent_thread(const config::AgentConfig& config, AgentOptions options);

}  // namespace marrowfen::client
