#include "service/status_snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/errors/errors.h"
#include "support/test_support.h"

namespace marrowfen::service {
namespace {

namespace fs = std::filesystem;
using ::marrowfen::testing::TempDir;

StatusSnapshot sample() {
  StatusSnapshot snapshot;
  snapshot.version = "0.3.4";
  snapshot.state = ServiceState::reconnecting;
  snapshot.failure = "";
  snapshot.started_at = 1'700'000'000.25;
  snapshot.updated_at = 1'700'000'100.5;
  snapshot.last_pass_at = 1'700'000'099.0;
  snapshot.next_sign_within = 300;
  snapshot.server_url = "https://connect.example";
  snapshot.agent_id = "17";
  snapshot.warehouse = "Entrepôt Nord";
  snapshot.warehouse_id = "4";
  snapshot.printer_count = 3;
  snapshot.printers = {{"Desk", "http://10.0.0.2:8100", "4x6", "desk-host"}, {"Dock", "http://10.0.0.3:8100", "", ""}};
  snapshot.recent_outcomes = {{1'700'000'050.0, "succeeded", "Printed on Desk"}, {1'700'000'060.0, "unknown", ""}};
  snapshot.journal_on_disk = false;
  snapshot.journal_problem = "No space left on device";
  snapshot.outcomes_waiting = 2;
  return snapshot;
}

TEST(StatusSnapshot, ReadsBackWhatWasWrittenReadableByEveryLocalUser) {
  TempDir dir;
  const fs::path file = dir / SNAPSHOT_FILE;
  EXPECT_EQ(read_snapshot(file), std::nullopt) << "no file: the service does not run";

  write_snapshot(file, sample());
  EXPECT_EQ(read_snapshot(file), sample());
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  // Replaced whole, and no temporary left beside it.
  StatusSnapshot later = sample();
  later.state = ServiceState::running;
  later.last_pass_at.reset();
  write_snapshot(file, later);
  EXPECT_EQ(read_snapshot(file), later);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A program that keeps no journal writes none of it: a journal on disk owing nothing.
TEST(StatusSnapshot, WithoutItsJournalMembersTheJournalIsOnDiskAndOwesNothing) {
  const StatusSnapshot read =
      snapshot_from_json(Json::parse(R"({"version": "0.3.4", "state": "running", "updated_at": 5})"));
  EXPECT_TRUE(read.journal_on_disk);
  EXPECT_EQ(read.outcomes_waiting, 0u);
  EXPECT_THROW(snapshot_from_json(Json::parse(
                   R"({"version": "0.3.4", "state": "running", "updated_at": 5, "journal": {"outcomes_waiting": -1}})")),
               ValueError);
}

TEST(StatusSnapshot, RefusesWhatIsNoSnapshot) {
  TempDir dir;
  const fs::path file = dir / SNAPSHOT_FILE;
  const std::string valid = R"({"version": "0.3.4", "state": "running", "updated_at": 5})";
  const struct {
    std::string text;
    bool fits;
  } cases[] = {
      {valid, true},
      {R"({"version": "0.3.4", "state": "running", "updated_at": 5, "printers": [{"name": "A"}], "x": [1]})", true},
      {"", false},
      {"[1, 2]", false},
      {"{\"version\": \"0.3.4\", \"state\": \"running\"", false},
      {R"({"version": "0.3.4", "state": "dreaming", "updated_at": 5})", false},
      {R"({"version": "0.3.4", "updated_at": 5})", false},
      {R"({"version": 3, "state": "running", "updated_at": 5})", false},
      {R"({"version": "0.3.4", "state": "running", "updated_at": "soon"})", false},
      {R"({"version": "0.3.4", "state": "running", "updated_at": 5, "printers": {"name": "A"}})", false},
      {R"({"version": "0.3.4", "state": "running", "updated_at": 5, "printers": ["A"]})", false},
      {R"({"version": "0.3.4", "state": "running", "updated_at": 5, "printer_count": -1})", false},
      {R"({"version": "0.3.4", "state": "running", "updated_at": 5, "recent_outcomes": [{"at": "x"}]})", false},
      {R"({"version": "0.3.4", "state": "running", "updated_at": 5, "warehouse": ["W"]})", false},
      // A snapshot, were it not larger than any the service writes.
      {valid + std::string(SNAPSHOT_READ_LIMIT, ' '), false},
  };
  for (const auto& c : cases) {
    ::marrowfen::testing::write_file(file, c.text);
    const std::string label = c.text.substr(0, 80);
    if (c.fits) {
      EXPECT_NO_THROW(read_snapshot(file)) << label;
    } else {
      EXPECT_THROW(read_snapshot(file), ValueError) << label;
    }
  }
}

TEST(StatusSnapshot, OverdueOnlyOnceTheNextSignOfLifeIsLate) {
  StatusSnapshot snapshot = sample();
  snapshot.last_pass_at = 1000;
  snapshot.next_sign_within = 300;
  EXPECT_FALSE(snapshot.overdue(1000));
  EXPECT_FALSE(snapshot.overdue(1300));
  EXPECT_TRUE(snapshot.overdue(1300.5));
  // Before its first pass the service manager's start time-out keeps watch.
  snapshot.last_pass_at.reset();
  EXPECT_FALSE(snapshot.overdue(1e12));
}

}  // namespace
}  // namespace marrowfen::service
