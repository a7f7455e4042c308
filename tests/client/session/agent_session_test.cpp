// The signed-in agent as the desktop holds it, without Qt: the state its
// agents' reports lead to, the agent let go of (at sign-out, at a new start)
// telling its listener nothing more, sign-out's steps, and a start without
// the token.

#include "client/agent_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../agent/agent_fakes.h"
#include "client/test_label.h"

namespace marrowfen::client {

// GoogleTest finds this printer by argument-dependent lookup, so it stands outside the unnamed
// namespace below. A failed status prints as its state text, a colon and the failure; one without
// a failure prints the state text alone.
void PrintTo(const AgentStatus& status, std::ostream* out) {
  *out << state_text(status.state) << (status.failure.empty() ? "" : ": " + status.failure);
}

namespace {

using ::testing::IsEmpty;
using marrowfen::testing::AgentScope;
using marrowfen::testing::DiscoveryResponder;
using marrowfen::testing::FakeService;

// How long sign-out may wait for an agent here: far more than it takes.
constexpr double AGENT_WAIT = 10.0;

// What one agent told, from whichever thread.
class RecordingListener : public AgentListener {
 public:
  // The agent reports from its own threads while the test thread polls the readers below, so each
  // write and each read takes the same mutex.
  void status_changed(const AgentStatus& status) override {
    std::lock_guard lock(_mutex);
    _statuses.push_back(status);
  }
  void job_finished(JobStatus status, const std::string& detail) override {
    std::lock_guard lock(_mutex);
    _jobs.emplace_back(status, detail);
  }
  void job_received(const JobEntry& entry) override {
    std::lock_guard lock(_mutex);
    _received.push_back(entry);
  }
  // `ends` tells whether the failure ended the agent, and is kept beside the reason so that a test
  // can compare both at once.
  void request_failed(FailureReason reason, bool ends) override {
    std::lock_guard lock(_mutex);
    _failures.emplace_back(reason, ends);
  }
  // Returns a copy made under the lock. A test can keep it as a snapshot and compare it later,
  // since reports that arrive meanwhile do not change it.
  std::vector<AgentStatus> statuses() const {
    std::lock_guard lock(_mutex);
    return _statuses;
  }
  std::vector<std::pair<JobStatus, std::string>> jobs() const {
    std::lock_guard lock(_mutex);
    return _jobs;
  }
  std::vector<JobEntry> received() const {
    std::lock_guard lock(_mutex);
    return _received;
  }
  std::vector<std::pair<FailureReason, bool>> failures() const {
    std::lock_guard lock(_mutex);
    return _failures;
  }

 private:
  // Mutable, so that the const readers can lock it.
  mutable std::mutex _mutex;
  std::vector<AgentStatus> _statuses;
  std::vector<std::pair<JobStatus, std::string>> _jobs;
  std::vector<JobEntry> _received;
  std::vector<std::pair<FailureReason, bool>> _failures;
};

// Holds every long poll until let go (at the latest when it goes away).
class HeldPolls {
 public:
  // Without this release, an assertion that leaves the test early would leave a held request
  // waiting for good.
  ~HeldPolls() { release(); }
  // Runs on the service's request thread. It counts the poll, wakes wait_until_held() and then
  // sleeps; the wait gives up the mutex, which is what lets release() get in. The empty 204 answer
  // is set only after the release.
  void hold(httplib::Response& res) {
    std::unique_lock lock(_mutex);
    ++_held;
    _changed.notify_all();
    _changed.wait(lock, [this] { return _released; });
    res.status = 204;
  }
  // `_held` only grows, so a poll that arrived before this call counts too. The result is false
  // when none has come within ten seconds.
  bool wait_until_held() {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, std::chrono::seconds(10), [this] { return _held > 0; });
  }
  // The flag is never reset: after the first release, later polls pass through hold() without
  // waiting, and a second call changes nothing.
  void release() {
    std::lock_guard lock(_mutex);
    _released = true;
    _changed.notify_all();
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  int _held = 0;
  bool _released = false;
};

// Ties a real agent to a fake service, a fake discovery network and a scope that supplies the
// directory, the vault and the log capture. Members are destroyed in reverse order, so the scope
// outlives the service and the responder that are declared after it.
class AgentSessionTest : public ::testing::Test {
 protected:
  AgentOptions options() {
    AgentOptions made;
    // The agent builds its discovery through this factory, so its searches go to the responder's
    // network. The closure holds its own copy of what network() returned.
    made.make_discovery = [network = responder.network()] {
      return std::make_shared<discovery::PrinterDiscovery>(discovery::DEFAULT_STALE_SECONDS, network);
    };
    made.interval = 0.05;
    made.discovery_start_wait = 0;
    return made;
  }
  // A session connected to the service with its agent started.
  void start(AgentSession& session, RecordingListener& listener) {
    session.take_config(service.enrol());
    // A fatal assertion leaves only this helper, not the test that called it. Callers that must
    // stop as well wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(session.start_agent(listener));
  }
  bool logged(const std::string& prefix) const { return scope.capture.contains_prefix(prefix); }

  AgentScope scope;
  FakeService service;
  DiscoveryResponder responder;
};

// The reports of the current agent, as its listener passes them on, and the
// state each leaves.
TEST_F(AgentSessionTest, TheStateFollowsTheAgentUntilItFails) {
  struct Case {
    const char* name;
    std::vector<AgentStatus> reports;
    AgentState state;
    std::string failure;
  };
  // The rows show which reports count. In "failed_stays_failed" the first report sets the state
  // and its text, and the running and reconnecting reports after it change neither. In
  // "outage_over" a running report does end the reconnecting state, so only a failure is final.
  const std::vector<Case> cases = {
      {"started", {}, AgentState::running, ""},
      {"outage", {{AgentState::running, ""}, {AgentState::reconnecting, ""}}, AgentState::reconnecting, ""},
      {"outage_over", {{AgentState::reconnecting, ""}, {AgentState::running, ""}}, AgentState::running, ""},
      {"failed", {{AgentState::running, ""}, {AgentState::failed, "401 Client Error"}}, AgentState::failed,
       "401 Client Error"},
      {"failed_stays_failed",
       {{AgentState::failed, "401 Client Error"}, {AgentState::running, ""}, {AgentState::reconnecting, ""}},
       AgentState::failed, "401 Client Error"},
      // Its own stop, and an agent not yet running, say nothing of the session.
      {"stopped_and_ready_ignored", {{AgentState::reconnecting, ""}, {AgentState::stopped, ""}, {AgentState::ready, ""}},
       AgentState::reconnecting, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the session and so destroyed after it: the agent is given this listener by
    // reference.
    RecordingListener listener;
    AgentSession session(options());
    start(session, listener);
    // RecordingListener passes nothing on to the session, so the state asserted below comes from
    // these reports and not from those of the agent that really runs here.
    for (const AgentStatus& report : c.reports) session.note(report);
    EXPECT_EQ(session.state(), c.state);
    EXPECT_EQ(session.failure(), c.failure);
  }
}

// With no configuration taken, note() refuses a report by returning false and leaves the state at
// stopped, and sign_out() has no failure to return.
TEST_F(AgentSessionTest, WithoutAConfigurationNothingCounts) {
  AgentSession session(options());
  EXPECT_EQ(session.state(), AgentState::stopped);
  EXPECT_FALSE(session.note({AgentState::failed, "boom"}));
  EXPECT_EQ(session.state(), AgentState::stopped);
  EXPECT_EQ(session.sign_out(AGENT_WAIT), std::nullopt);
  EXPECT_TRUE(session.printers().empty());
  EXPECT_EQ(session.discovery(), nullptr);
}

// Sign-out while the agent waits in a long poll: the stop cuts the poll short
// and the agent has ended when sign-out returns, and what it told on its way
// out reached no one.
TEST_F(AgentSessionTest, SignOutLetsGoOfTheAgentAndClearsTheConfiguration) {
  HeldPolls polls;
  service.on("next", [&](const httplib::Request&, httplib::Response& res) { polls.hold(res); });
  RecordingListener listener;
  AgentSession session(options());
  ASSERT_NO_FATAL_FAILURE(start(session, listener));
  // A copy, because sign-out empties the session's own configuration. It still names the agent
  // afterwards, so it can be used to ask for the token.
  const config::AgentConfig connected = *session.config();
  // Makes sure that sign-out meets an agent inside a long poll, not one that is between two
  // requests.
  ASSERT_TRUE(polls.wait_until_held());
  // The test's own share keeps the control alive after the session has dropped it, so the agent's
  // end and last status can still be read.
  const std::shared_ptr<AgentControl> agent = session.agent();
  // The first report comes from another thread. A snapshot taken before it would make that report
  // look like one told after sign-out.
  ASSERT_TRUE(marrowfen::testing::eventually([&] { return !listener.statuses().empty(); }, 10));
  const std::vector<AgentStatus> before = listener.statuses();

  EXPECT_EQ(session.sign_out(AGENT_WAIT), std::nullopt);

  // A wait of zero only asks whether the agent has ended. The service is still holding the poll at
  // this point, so the end cannot have come from an answer.
  EXPECT_TRUE(agent->wait_until_ended(0)) << "sign-out returned before the agent ended";
  EXPECT_EQ(session.state(), AgentState::stopped);
  EXPECT_FALSE(session.config().has_value());
  EXPECT_EQ(session.agent(), nullptr);
  // The copied configuration is intact; what is gone is the token it looks up, so token() throws.
  EXPECT_THROW(connected.token(), config::ConfigError);
  EXPECT_FALSE(std::filesystem::exists(scope.dir / "config.json"));
  // Lets the service's handler finish before the last comparison, so that a late answer to the
  // poll would also show up as an extra report.
  polls.release();
  ASSERT_TRUE(agent->wait_until_ended(10));
  EXPECT_EQ(agent->status().state, AgentState::stopped);
  EXPECT_EQ(listener.statuses(), before) << "the agent let go of still reached its listener";
}

// Another agent (the system service) prints for the computer now: the agent
// ends before the call returns, and the enrolment stays stored, unrevoked.
TEST_F(AgentSessionTest, SetAsideEndsTheAgentAndKeepsTheEnrolment) {
  HeldPolls polls;
  service.on("next", [&](const httplib::Request&, httplib::Response& res) { polls.hold(res); });
  RecordingListener listener;
  AgentSession session(options());
  ASSERT_NO_FATAL_FAILURE(start(session, listener));
  const config::AgentConfig connected = *session.config();
  ASSERT_TRUE(polls.wait_until_held());
  const std::shared_ptr<AgentControl> agent = session.agent();

  session.set_aside(AGENT_WAIT);

  EXPECT_TRUE(agent->wait_until_ended(0)) << "set_aside returned before the agent ended";
  EXPECT_EQ(session.state(), AgentState::stopped);
  EXPECT_FALSE(session.config().has_value());
  EXPECT_EQ(session.agent(), nullptr);
  // The same call throws after a sign-out. Here it has to answer, since a later start needs the
  // stored token as well as the file.
  EXPECT_EQ(connected.token(), "agent-token");
  EXPECT_TRUE(std::filesystem::exists(scope.dir / "config.json"));
  // And the stored enrolment is what a later start resumes.
  ASSERT_TRUE(AgentSession::stored_config());
  EXPECT_EQ(AgentSession::stored_config()->agent_id, connected.agent_id);
}

// Sign-out ends the agent's journal: what it still owes the service has one
// last try, then the journal is gone from the disk; what the service did not
// take is given up with a warning naming it.
TEST_F(AgentSessionTest, SignOutGivesTheOwedOutcomesALastTryAndDiscardsTheJournal) {
  struct Case {
    const char* name;
    bool service_takes;   // the last try
    std::vector<std::string> given_up;
  };
  const Case cases[] = {
      {"taken", true, {}},
      {"refused", false, {"Gave up reporting the outcome of print job 5 (succeeded) to Marrowfen: the agent's job "
                          "journal is discarded."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases log about job 5. Lines left from the first would satisfy the wait below too early
    // and be counted among the second's warnings.
    scope.capture.clear();
    // Guards `take` and `taken`, which the handler uses on the service's thread while the test
    // sets and reads them here.
    std::mutex mutex;
    bool take = false;
    std::vector<std::string> taken;
    // Answers 503 until `take` is set, so the outcome stays owed. Once it is set, the job id
    // captured from the request path is recorded, which shows that the outcome arrived and how
    // often.
    service.on("status", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      res.status = take ? 200 : 503;
      if (take) taken.push_back(req.matches[1]);
      res.set_content("{}", "application/json");
    });
    const config::AgentConfig enrolled = service.enrol();
    // The file name is derived from the credential key, so the outcome has to be written for the
    // same enrolment that the session takes below.
    const std::filesystem::path file = scope.journal_dir() / journal::journal_file_name(enrolled.credential_key());
    // An outcome an earlier run left owed, which this agent cannot report.
    open_agent_journal(enrolled)->outcome("5", "succeeded", "printed");
    RecordingListener listener;
    AgentSession session(options());
    // start() is not used here because it would enrol again, while the journal was prepared for
    // `enrolled`.
    session.take_config(enrolled);
    ASSERT_TRUE(session.start_agent(listener));
    // Waits until the agent has logged the owed outcome while the service still refuses. Setting
    // `take` sooner could let an ordinary report through and leave nothing for sign-out to try.
    ASSERT_TRUE(marrowfen::testing::eventually([&] { return logged("The outcome of print job 5 (succeeded) is"); }, 10));
    {
      // The lock must be gone before sign_out(): the handler needs the same mutex to answer the
      // last try, and would otherwise block until the test let go.
      std::lock_guard lock(mutex);
      take = c.service_takes;
    }

    session.sign_out(AGENT_WAIT);

    EXPECT_FALSE(std::filesystem::exists(file));
    std::lock_guard lock(mutex);
    EXPECT_EQ(taken, c.service_takes ? std::vector<std::string>{"5"} : std::vector<std::string>{});
    std::vector<std::string> given_up;
    for (const auto& line : scope.capture.messages(log::WARNING)) {
      // rfind() with position 0 matches only at the start of the line, so other warnings logged
      // during the case are left out.
      if (line.rfind("Gave up reporting", 0) == 0) given_up.push_back(line);
    }
    EXPECT_EQ(given_up, c.given_up);
  }
}

TEST_F(AgentSessionTest, ANewStartLetsGoOfTheAgentBefore) {
  RecordingListener first_listener;
  RecordingListener second_listener;
  AgentSession session(options());
  ASSERT_NO_FATAL_FAILURE(start(session, first_listener));
  const std::shared_ptr<AgentControl> first = session.agent();
  ASSERT_TRUE(marrowfen::testing::eventually([&] { return !first_listener.statuses().empty(); }, 10));
  const std::vector<AgentStatus> before = first_listener.statuses();

  ASSERT_TRUE(session.start_agent(second_listener));

  // `first` still owns the earlier control, so its address cannot have been reused and different
  // pointers do mean different agents.
  EXPECT_NE(session.agent(), first);
  // Unlike after sign-out, the earlier agent is given time to end here. The comparison that
  // follows waits for that end, because a running agent could still report.
  ASSERT_TRUE(first->wait_until_ended(10)) << "the first agent runs on beside the second";
  EXPECT_EQ(first_listener.statuses(), before);
  EXPECT_TRUE(marrowfen::testing::eventually([&] { return !second_listener.statuses().empty(); }, 10));
}

TEST_F(AgentSessionTest, AFailureToClearIsReturnedAndSignOutGoesOn) {
  RecordingListener listener;
  AgentSession session(options());
  ASSERT_NO_FATAL_FAILURE(start(session, listener));
  // Set only after the start, which needs a working vault to store and read the token. From here
  // on, clearing the configuration fails.
  scope.vault->set_fail(true);

  const std::optional<std::string> failure = session.sign_out(AGENT_WAIT);

  ASSERT_TRUE(failure.has_value());
  EXPECT_FALSE(failure->empty());
  // The failure is returned as text instead of stopping sign-out: the session still drops its
  // configuration and its agent and ends up stopped.
  EXPECT_FALSE(session.config().has_value());
  EXPECT_EQ(session.agent(), nullptr);
  EXPECT_EQ(session.state(), AgentState::stopped);
}

TEST_F(AgentSessionTest, WithoutItsTokenTheAgentCannotStartAndTheSessionHasFailed) {
  const config::AgentConfig enrolled = service.enrol();
  // Removes only the token, so the configuration is complete but its secret is missing.
  scope.vault->remove(config::SERVICE_NAME, enrolled.credential_key());
  RecordingListener listener;
  AgentSession session(options());
  session.take_config(enrolled);

  EXPECT_FALSE(session.start_agent(listener));

  EXPECT_EQ(session.state(), AgentState::failed);
  EXPECT_EQ(session.agent(), nullptr);
  EXPECT_TRUE(logged(std::string("Connection stopped: ") + config::CREDENTIAL_MISSING));
  // The caller learns of this failure from the return value and the session's state; the listener
  // is not told, since no agent came to run.
  EXPECT_THAT(listener.statuses(), IsEmpty());
  // Signing in again is the way out.
  session.take_config(service.enrol());
  // Taking a configuration is enough to leave the failed state: the session reads as running
  // although start_agent() has not been called again.
  EXPECT_EQ(session.state(), AgentState::running);
}

// --- Recent jobs and failure reasons ----------------------------------------------

// The real agent's reports: a job it received (its download fails: no file),
// then the service refusing its token, which ends it.
TEST_F(AgentSessionTest, TheAgentTellsOfEachJobAndOfTheFailureThatEndsIt) {
  service.queue_job({{"id", 41}, {"download_url", service.file_url("none.pdf")}, {"sha256", "00"},
                     {"filename", "ship.pdf"}, {"copies", 2}});
  RecordingListener listener;
  AgentSession session(options());
  ASSERT_NO_FATAL_FAILURE(start(session, listener));
  // A job is finished after it was received, so once an outcome is recorded the received entry can
  // be read without a further wait.
  ASSERT_TRUE(marrowfen::testing::eventually([&] { return !listener.jobs().empty(); }, 10));
  ASSERT_EQ(listener.received().size(), 1u);
  EXPECT_EQ(listener.received()[0].job_id, "41");
  EXPECT_EQ(listener.received()[0].file_name, "ship.pdf");
  EXPECT_EQ(listener.received()[0].copies, "2");
  // The entry is a copy from the moment of receipt and keeps `printing`; the final status arrives
  // separately through job_finished().
  EXPECT_EQ(listener.received()[0].status, JobStatus::printing);
  EXPECT_EQ(listener.jobs()[0].first, JobStatus::failed);

  // Both requests are refused, so it does not matter which one the agent makes next. Still,
  // exactly one ending failure is expected below.
  service.on("heartbeat", [](const httplib::Request&, httplib::Response& res) { res.status = 401; });
  service.on("next", [](const httplib::Request&, httplib::Response& res) { res.status = 401; });
  ASSERT_TRUE(session.agent()->wait_until_ended(10));
  EXPECT_EQ(listener.failures(), (std::vector<std::pair<FailureReason, bool>>{{FailureReason::token_refused, true}}));
  EXPECT_EQ(listener.statuses().back().state, AgentState::failed);
}

TEST(JobHistory, KeepsTheNewestFirstWithinItsBound) {
  JobHistory history;
  // add() numbers entries from 1 and goes on counting when old ones drop out. After 55 additions
  // the newest is 55 and the oldest kept is 6, which makes 50 entries.
  for (int i = 1; i <= 55; ++i) {
    JobEntry entry;
    entry.job_id = std::to_string(i);
    EXPECT_EQ(history.add(entry), static_cast<std::uint64_t>(i));
  }
  ASSERT_EQ(history.entries().size(), RECENT_JOBS_LIMIT);
  EXPECT_EQ(history.entries().front().job_id, "55");
  EXPECT_EQ(history.entries().back().job_id, "6");
  // find() and finish() take the number that add() returned, not the job id; the two merely
  // coincide here. Number 5 has dropped out, so one returns null and the other false.
  EXPECT_EQ(history.find(5), nullptr);
  EXPECT_FALSE(history.finish(5, JobStatus::succeeded, "gone"));
  EXPECT_TRUE(history.finish(30, JobStatus::failed, "out of labels"));
  EXPECT_FALSE(history.finish(30, JobStatus::succeeded, "twice")) << "a final status is final";
  EXPECT_EQ(history.find(30)->status, JobStatus::failed);
  EXPECT_EQ(history.find(30)->detail, "out of labels");
  EXPECT_EQ(history.find(31)->status, JobStatus::printing);
}

// Without a named printer, or with a null one, the job shows Alpha, the first listed. A key that
// matches nothing, or a printer member that is no object, leaves the name empty and does not fall
// back to Alpha.
TEST(JobHistory, AReceivedJobShowsThePrinterItsRoadChooses) {
  const std::vector<discovery::Printer> printers = {
      {"http://10.0.0.1:8100|Alpha", "Alpha", "http://10.0.0.1:8100", "", true, 0, ""},
      {"http://10.0.0.2:8100|Beta", "Beta", "http://10.0.0.2:8100", "", true, 0, ""}};
  const struct {
    const char* name;
    Json job;
    std::vector<discovery::Printer> listing;
    std::string printer;
  } cases[] = {
      {"named_by_key", {{"printer", {{"external_key", "http://10.0.0.2:8100|Beta"}}}}, printers, "Beta"},
      {"no_printer_named", Json::object(), printers, "Alpha"},
      {"printer_null", {{"printer", nullptr}}, printers, "Alpha"},
      {"key_of_none", {{"printer", {{"external_key", "http://10.0.0.9:8100|Gone"}}}}, printers, ""},
      {"printer_not_an_object", {{"printer", "Beta"}}, printers, ""},
      {"nothing_listed", Json::object(), {}, ""},
  };
  for (const auto& c : cases) {
    Json job = c.job;
    job["id"] = 9;
    const JobEntry entry = received_job_entry(read_job(job), c.listing, 1234.5);
    EXPECT_EQ(entry.printer, c.printer) << c.name;
    EXPECT_EQ(entry.time, 1234.5);
    EXPECT_EQ(entry.job_id, "9");
    // The job carries only an id and perhaps a printer, so the file name and the copies are the
    // defaults. The numeric id 9 becomes text, and the time is the one passed in.
    EXPECT_EQ(entry.file_name, "unnamed file");
    EXPECT_EQ(entry.copies, "1");
    EXPECT_EQ(entry.status, JobStatus::printing);
    EXPECT_FALSE(entry.test_label);
  }
}

// The reports as the current agent's listener hands them to the session: a
// job ends with its own final status, or `unknown` when its agent went on or
// ended without one; test labels keep their own entries among them.
TEST_F(AgentSessionTest, RecentJobsFollowTheAgentsReports) {
  const std::string not_seen =
      "Marrowfen Connect did not learn how this job ended; the activity log under Details tells what happened.";
  auto job = [](const char* id) {
    JobEntry entry;
    entry.job_id = id;
    return entry;
  };
  RecordingListener listener;
  AgentSession session(options());
  ASSERT_NO_FATAL_FAILURE(start(session, listener));
  const discovery::Printer desk{"http://10.0.0.1:8100|Desk", "Desk", "http://10.0.0.1:8100", "4x6", true, 0, ""};

  session.note_job_received(job("1"));
  session.note_job_finished(JobStatus::succeeded, "printed");
  session.note_job_received(job("2"));
  // The returned number identifies the label's entry, so it can be finished after job 3 has
  // arrived without touching that job.
  const std::uint64_t label = session.begin_test_label(desk);
  session.note_job_received(job("3"));   // the agent went on without 2's outcome
  EXPECT_TRUE(session.finish_test_label(label, {JobStatus::failed, "503 Server Error"}));
  session.note_job_finished(JobStatus::unknown, "Printer response timed out after submission");
  // Job 3 already has its final status and no other job is under way, so this outcome gets an
  // entry of its own with an empty job id.
  session.note_job_finished(JobStatus::failed, "a final status of no job received");
  session.note_job_received(job("5"));
  session.note({AgentState::failed, "401 Client Error"});   // the agent ended with 5 under way

  // Holds just the fields this test is about. The defaulted comparison lets whole vectors be
  // compared, and leaves out the time, which varies from run to run.
  struct Seen {
    std::string job_id;
    bool test_label;
    JobStatus status;
    std::string detail;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  for (const JobEntry& entry : session.jobs().entries()) seen.push_back({entry.job_id, entry.test_label, entry.status, entry.detail});
  // Newest first, by when each entry began: the label stays between jobs 2 and 3 although it was
  // finished after 3 was received.
  EXPECT_EQ(seen, (std::vector<Seen>{{"5", false, JobStatus::unknown, not_seen},
                                     {"", false, JobStatus::failed, "a final status of no job received"},
                                     {"3", false, JobStatus::unknown, "Printer response timed out after submission"},
                                     {"", true, JobStatus::failed, "503 Server Error"},
                                     {"2", false, JobStatus::unknown, not_seen},
                                     {"1", false, JobStatus::succeeded, "printed"}}));
  const JobEntry& test_label = session.jobs().entries()[3];
  EXPECT_EQ(test_label.printer, "Desk");
  EXPECT_EQ(test_label.copies, "1");
  EXPECT_EQ(test_label.file_name, TEST_LABEL_FILE_NAME);

  EXPECT_EQ(session.sign_out(AGENT_WAIT), std::nullopt);
  EXPECT_TRUE(session.jobs().entries().empty()) << "sign-out forgets the warehouse's jobs";
}

// The test labels under way end with the program and with the account: Quit
// and sign-out stop them; the labels of the next sign-in are not stopped.
TEST_F(AgentSessionTest, QuitAndSignOutStopTheTestLabels) {
  for (const bool quit : {true, false}) {
    SCOPED_TRACE(quit ? "quit" : "sign-out");
    RecordingListener listener;
    AgentSession session(options());
    ASSERT_NO_FATAL_FAILURE(start(session, listener));
    // Taken before the stop, as a label under way would hold it. The stop has to reach this
    // earlier token, while the next sign-in gets one that is not stopped.
    const StopToken under_way = session.test_label_stop();
    EXPECT_FALSE(under_way.stop_requested());
    if (quit) {
      session.stop_for_exit(AGENT_WAIT);
    } else {
      EXPECT_EQ(session.sign_out(AGENT_WAIT), std::nullopt);
    }
    EXPECT_TRUE(under_way.stop_requested());
    if (!quit) {
      ASSERT_NO_FATAL_FAILURE(start(session, listener));
      EXPECT_FALSE(session.test_label_stop().stop_requested());
    }
  }
}

// A failure that did not end the agent explains an outage only while it lasts. In
// "outage_through_a_proxy" the later proxy failure replaces `other`; in
// "outage_then_ended_otherwise" the certificate failure is dropped at the end and the reason
// becomes `other`.
TEST_F(AgentSessionTest, TheFailureReasonIsTheEndingFailuresOrTheOutages) {
  struct Step {
    std::optional<std::pair<FailureReason, bool>> failure;
    std::optional<AgentState> state;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::optional<FailureReason> reason;
  } cases[] = {
      {"running", {}, std::nullopt},
      {"ended_by_a_refused_token",
       {{std::pair{FailureReason::token_refused, true}, {}}, {{}, AgentState::failed}},
       FailureReason::token_refused},
      {"ended_by_no_request_failure", {{{}, AgentState::failed}}, FailureReason::other},
      {"outage_through_a_proxy",
       {{std::pair{FailureReason::other, false}, {}}, {{}, AgentState::reconnecting},
        {std::pair{FailureReason::proxy, false}, {}}},
       FailureReason::proxy},
      {"outage_over", {{std::pair{FailureReason::certificate, false}, AgentState::reconnecting}, {{}, AgentState::running}},
       std::nullopt},
      // An outage's failure says nothing of an end that came otherwise.
      {"outage_then_ended_otherwise",
       {{std::pair{FailureReason::certificate, false}, AgentState::reconnecting}, {{}, AgentState::failed}},
       FailureReason::other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingListener listener;
    AgentSession session(options());
    ASSERT_NO_FATAL_FAILURE(start(session, listener));
    for (const Step& step : c.steps) {
      // Within a step the failure is noted before the state, so a step with both reads as a
      // request that failed and then led to that state.
      if (step.failure) session.note_request_failure(step.failure->first, step.failure->second);
      if (step.state) session.note({*step.state, ""});
    }
    EXPECT_EQ(session.failure_reason(), c.reason);
  }
}

// Each status must survive the way to its word and back. A word that belongs to none, the empty
// one included, gives no value and is not read as `unknown`.
TEST(AgentSessionWords, EveryJobStatusIsReadBackFromItsWord) {
  for (JobStatus status : {JobStatus::printing, JobStatus::succeeded, JobStatus::failed, JobStatus::unknown}) {
    EXPECT_EQ(job_status_from_text(job_status_text(status)), status) << job_status_text(status);
  }
  EXPECT_EQ(job_status_from_text("done"), std::nullopt);
  EXPECT_EQ(job_status_from_text(""), std::nullopt);
}

}  // namespace
}  // namespace marrowfen::client
