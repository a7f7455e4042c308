#include "service/service_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace marrowfen::service {
namespace {

using ::testing::HasSubstr;
using system_service::UnitState;

constexpr double NOW = 2'000'000.0;

StatusSnapshot running(double last_pass_ago) {
  StatusSnapshot snapshot;
  snapshot.version = "0.3.4";
  snapshot.state = ServiceState::running;
  snapshot.started_at = NOW - 3600;
  snapshot.updated_at = NOW - last_pass_ago;
  snapshot.last_pass_at = NOW - last_pass_ago;
  snapshot.next_sign_within = 300;
  snapshot.server_url = "https://connect.example";
  snapshot.agent_id = "7";
  snapshot.warehouse = "Demo Warehouse";
  snapshot.printer_count = 1;
  snapshot.printers = {{"Desk", "http://10.0.0.2:8100", "4x6", ""}};
  snapshot.recent_outcomes = {{NOW - 150, "succeeded", "Printed on Desk"}};
  return snapshot;
}

StatusSnapshot journal_state(bool on_disk, std::size_t waiting) {
  StatusSnapshot snapshot = running(3);
  snapshot.journal_on_disk = on_disk;
  snapshot.journal_problem = on_disk ? "" : "Read-only file system";
  snapshot.outcomes_waiting = waiting;
  return snapshot;
}

StatusSnapshot in_state(ServiceState state, std::string failure = "") {
  StatusSnapshot snapshot = running(3);
  snapshot.state = state;
  snapshot.failure = std::move(failure);
  return snapshot;
}

const UnitState ACTIVE{true, true, true, "active (running)"};
const UnitState FAILED{true, true, false, "failed (failed)"};
const UnitState DISABLED{true, false, false, "inactive (dead)"};
const UnitState STARTING{true, true, true, "activating (auto-restart)"};
const UnitState MISSING{false, false, false, "inactive (dead)"};

TEST(ServiceView, JudgesTheServiceFromItsSnapshotAndItsUnit) {
  const struct {
    const char* label;
    ServiceObservation seen;
    Health health;
    std::string says;
  } cases[] = {
      {"running", {running(3), {}, ACTIVE, {}, NOW}, Health::healthy,
       "prints for Demo Warehouse as agent 7 at https://connect.example: connected, last pass 3 s ago, 1 printer "
       "(Desk at http://10.0.0.2:8100), last job succeeded 2 min ago"},
      {"running, the manager not asked", {running(3), {}, {}, "no systemd", NOW}, Health::healthy, "connected"},
      {"outcomes waiting for the service", {journal_state(true, 3), {}, ACTIVE, {}, NOW}, Health::healthy,
       "last job succeeded 2 min ago, 3 outcome(s) waiting for Marrowfen"},
      {"its journal in memory only", {journal_state(false, 0), {}, ACTIVE, {}, NOW}, Health::in_memory,
       "last job succeeded 2 min ago; its job journal cannot be written (Read-only file system): it keeps its jobs "
       "in memory only"},
      {"a long job within its bound", {running(299), {}, ACTIVE, {}, NOW}, Health::healthy, "last pass 4 min ago"},
      {"hung", {running(400), {}, ACTIVE, {}, NOW}, Health::overdue,
       "no sign of life for 6 min (it was due within 5 min): it may hang"},
      {"riding out an outage", {in_state(ServiceState::reconnecting), {}, ACTIVE, {}, NOW}, Health::reconnecting,
       "Marrowfen cannot be reached"},
      {"starting", {in_state(ServiceState::starting), {}, ACTIVE, {}, NOW}, Health::starting, "is starting"},
      {"failed, its snapshot still there", {in_state(ServiceState::failed, "401 Client Error"), {}, FAILED, {}, NOW},
       Health::stopped, "does not run (failed (failed)), although it starts with the system; see journalctl"},
      {"ended on a failure", {in_state(ServiceState::failed, "401 Client Error"), {}, {}, {}, NOW}, Health::stopped,
       "stopped on a failure: 401 Client Error"},
      {"waiting to be restarted", {{}, {}, STARTING, {}, NOW}, Health::starting, "starting (activating (auto-restart))"},
      {"enabled, not running", {{}, {}, FAILED, {}, NOW}, Health::stopped, "does not run (failed (failed))"},
      {"disabled", {{}, {}, DISABLED, {}, NOW}, Health::stopped, "does not run (inactive (dead)); see journalctl"},
      {"not installed", {{}, {}, MISSING, {}, NOW}, Health::stopped, "not installed"},
      {"unreadable snapshot", {{}, "the status snapshot's member state names no state", ACTIVE, {}, NOW},
       Health::unreadable, "cannot be read: the status snapshot's member state"},
  };
  for (const auto& c : cases) {
    const ServiceView view = view_service(c.seen);
    EXPECT_EQ(view.health, c.health) << c.label << ": " << view.summary;
    EXPECT_THAT(view.summary, HasSubstr(c.says)) << c.label;
  }
}

TEST(ServiceView, IsPresentWhereItRunsOrStartsWithTheSystem) {
  EXPECT_TRUE(service_present({running(3), {}, {}, {}, NOW}));
  EXPECT_TRUE(service_present({{}, "unreadable", {}, {}, NOW}));
  EXPECT_TRUE(service_present({{}, {}, FAILED, {}, NOW}));
  EXPECT_TRUE(service_present({{}, {}, STARTING, {}, NOW}));
  // Installed with the package and never enabled, or not installed: a desktop's
  // computer, whose user runs an agent of their own.
  EXPECT_FALSE(service_present({{}, {}, DISABLED, {}, NOW}));
  EXPECT_FALSE(service_present({{}, {}, MISSING, {}, NOW}));
  EXPECT_FALSE(service_present({{}, {}, {}, "no systemd", NOW}));
}

TEST(ServiceView, FactsHoldTheSnapshotAndTheUnit) {
  const ServiceView view = view_service({running(3), {}, ACTIVE, {}, NOW});
  EXPECT_EQ(view.facts["snapshot"]["warehouse"], "Demo Warehouse");
  EXPECT_EQ(view.facts["snapshot"]["last_pass_seconds_ago"], 3.0);
  EXPECT_EQ(view.facts["snapshot"]["printers"][0]["endpoint"], "http://10.0.0.2:8100");
  EXPECT_EQ(view.facts["unit"]["state"], "active (running)");
  EXPECT_EQ(view_service({{}, {}, {}, "no systemd", NOW}).facts["unit"], nullptr);
}

TEST(ElapsedText, RoundsToTheUnitAPersonReads) {
  EXPECT_EQ(elapsed_text(-1), "0 s");
  EXPECT_EQ(elapsed_text(119.9), "119 s");
  EXPECT_EQ(elapsed_text(120), "2 min");
  EXPECT_EQ(elapsed_text(7199), "119 min");
  EXPECT_EQ(elapsed_text(7200), "2 h");
  EXPECT_EQ(elapsed_text(3 * 86400 + 5), "3 days");
}

}  // namespace
}  // namespace marrowfen::service
