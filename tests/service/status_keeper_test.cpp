#include "service/status_keeper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace marrowfen::service {
namespace {

using ::marrowfen::testing::LogCapture;
using ::marrowfen::testing::TempDir;
using ::marrowfen::testing::VirtualClock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Told {
  std::vector<std::string> lines;   // "ready: …", "status: …", "stopping: …"
  ManagerNotices notices() {
    return {[this](const std::string& line) { lines.push_back("ready: " + line); },
            [this](const std::string& line) { lines.push_back("status: " + line); },
            [this](const std::string& line) { lines.push_back("stopping: " + line); }};
  }
};

config::AgentConfig demo_config() {
  config::AgentConfig config;
  config.server_url = "https://user:secret@connect.example/base?token=x";
  config.agent_id = "7";
  config.warehouse = "Demo Warehouse";
  return config;
}

TEST(StatusKeeper, TellsTheManagerReadyAtTheFirstPassAndEachNewStateOnce) {
  TempDir dir;
  auto clock = std::make_shared<VirtualClock>(VirtualClock::Options{.waits = VirtualClock::Waits::Hold});
  Told told;
  StatusKeeper keeper(dir / SNAPSHOT_FILE, demo_config(), clock, told.notices());

  keeper.starting();
  keeper.changed({client::AgentState::running, {}});
  EXPECT_EQ(read_snapshot(dir / SNAPSHOT_FILE)->state, ServiceState::running);
  EXPECT_EQ(read_snapshot(dir / SNAPSHOT_FILE)->last_pass_at, std::nullopt) << "running, but not through a pass";
  clock->set(VirtualClock::START + 4);
  keeper.progress(300);
  keeper.progress(300);
  keeper.changed({client::AgentState::reconnecting, {}});
  keeper.changed({client::AgentState::running, {}});
  keeper.stopping();
  // The agent's loop reports running once more on its way out: still stopping.
  keeper.changed({client::AgentState::running, {}});
  keeper.changed({client::AgentState::stopped, {}});
  EXPECT_THAT(told.lines, ElementsAre("status: Starting", "status: Connected to Demo Warehouse as agent 7; 0 local "
                                                          "printer(s)",
                                      "ready: Connected to Demo Warehouse as agent 7; 0 local printer(s)",
                                      "status: Reconnecting to Demo Warehouse: Marrowfen cannot be reached",
                                      "status: Connected to Demo Warehouse as agent 7; 0 local printer(s)",
                                      "stopping: Stopping", "status: Stopped"));

  const auto snapshot = read_snapshot(dir / SNAPSHOT_FILE);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->state, ServiceState::stopped);
  EXPECT_EQ(snapshot->last_pass_at, VirtualClock::START + 4);
  EXPECT_EQ(snapshot->next_sign_within, 300);
  EXPECT_EQ(snapshot->started_at, VirtualClock::START);
  EXPECT_EQ(snapshot->server_url, "https://connect.example/base") << "no user part, no query: no secret";
}

TEST(StatusKeeper, KeepsTheLatestOutcomesAndAFailureWithoutSecrets) {
  TempDir dir;
  auto clock = std::make_shared<VirtualClock>(VirtualClock::Options{.waits = VirtualClock::Waits::Hold});
  Told told;
  StatusKeeper keeper(dir / SNAPSHOT_FILE, demo_config(), clock, told.notices());
  for (int i = 0; i < 25; ++i) {
    clock->set(VirtualClock::START + i);
    keeper.job_finished(i % 2 ? client::JobStatus::failed : client::JobStatus::succeeded, "job " + std::to_string(i));
  }
  keeper.changed({client::AgentState::failed, "401 Client Error for url https://s.example/x?sig=abc\nforged"});
  const auto snapshot = read_snapshot(dir / SNAPSHOT_FILE);
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->recent_outcomes.size(), SNAPSHOT_OUTCOMES);
  EXPECT_EQ(snapshot->recent_outcomes.front().detail, "job 5");
  EXPECT_EQ(snapshot->recent_outcomes.back().detail, "job 24");
  EXPECT_EQ(snapshot->recent_outcomes.back().at, VirtualClock::START + 24);
  EXPECT_THAT(snapshot->failure, Not(HasSubstr("sig=abc")));
  ASSERT_FALSE(told.lines.empty());
  EXPECT_EQ(told.lines.back().find('\n'), std::string::npos) << told.lines.back();
  EXPECT_THAT(told.lines.back(), HasSubstr("status: Stopped by a failure: 401 Client Error"));
}

// At each sign of life the snapshot shows what the job journal owes the
// service and whether it is on disk.
TEST(StatusKeeper, ShowsTheJournalAtEverySignOfLife) {
  TempDir dir;
  auto clock = std::make_shared<VirtualClock>(VirtualClock::Options{.waits = VirtualClock::Waits::Hold});
  StatusKeeper keeper(dir / SNAPSHOT_FILE, demo_config(), clock);
  // One journal on disk, one that cannot be (its directory under a file).
  ::marrowfen::testing::write_file(dir / "a-file", "");
  auto on_disk = journal::JobJournal::open(dir / "state", demo_config().credential_key(), clock);
  auto in_memory = journal::JobJournal::open(dir / "a-file" / "state", demo_config().credential_key(), clock);
  keeper.starting();

  keeper.watch_journal(on_disk);
  on_disk->outcome("41", "succeeded", "printed");
  on_disk->outcome("42", "failed", "jam");
  on_disk->taken("42");
  keeper.progress(300);
  StatusSnapshot seen = *read_snapshot(dir / SNAPSHOT_FILE);
  EXPECT_TRUE(seen.journal_on_disk);
  EXPECT_EQ(seen.outcomes_waiting, 1u);

  keeper.watch_journal(in_memory);
  keeper.progress(300);
  seen = *read_snapshot(dir / SNAPSHOT_FILE);
  EXPECT_FALSE(seen.journal_on_disk);
  EXPECT_THAT(seen.journal_problem, HasSubstr("a-file"));
  EXPECT_EQ(seen.outcomes_waiting, 0u);
}

TEST(StatusKeeper, ASnapshotThatCannotBeWrittenCostsOneWarningAndNothingElse) {
  TempDir dir;
  LogCapture logs;
  Told told;
  StatusKeeper keeper(dir / "missing" / SNAPSHOT_FILE, demo_config(), system_clock(), told.notices());
  keeper.starting();
  keeper.changed({client::AgentState::running, {}});
  keeper.progress(300);
  keeper.job_finished(client::JobStatus::succeeded, "Printed");
  int warnings = 0;
  for (const auto& message : logs.messages(log::WARNING))
    if (message.rfind("Cannot write the status snapshot", 0) == 0) ++warnings;
  EXPECT_EQ(warnings, 1);
  EXPECT_THAT(told.lines, ::testing::Contains(HasSubstr("ready: Connected to Demo Warehouse")));
  EXPECT_EQ(keeper.snapshot().recent_outcomes.size(), 1u);
}

}  // namespace
}  // namespace marrowfen::service
