// The job journal on disk: what a start finds after a stop at each step of a
// job, which records wait for the disk, the bounds and rewrites, one writer,
// sign-out's discard, and a reader in another process.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "journal/journal_fixture.h"

namespace marrowfen::journal {
namespace {

namespace fs = std::filesystem;
using State = JournalLookup::State;
using testing::LogCapture;

void append_raw(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

// The agent stops (a crash, a kill, a reboot) after some step of job 17; the
// next start reads the journal. A stop loses nothing the system already
// holds: the journal object is simply dropped.
TEST_F(JournalTest, AStartAfterAStopAtEachStepKnowsWhatHappened) {
  struct Case {
    const char* stopped_after;
    int steps;
    std::string status;                 // of the outcome, when the road got that far
    std::vector<PendingOutcome> recovered;
    State looked_up;                    // the job handed out again, after recovery
    std::string looked_up_status;
  };
  const double start = testing::VirtualClock::START;
  // Each step takes a second: received at +1, printing +2, posting +3, outcome +4, taken +5.
  const std::vector<Case> cases = {
      {"received", 1, "succeeded", {}, State::never_posted, ""},
      {"printing reported", 2, "succeeded", {}, State::never_posted, ""},
      {"the post recorded (the printer may hold the PDF)", 3, "succeeded",
       {{"17", "unknown", STOPPED_BEFORE_ANSWER, start + 3, true}}, State::posted_with_outcome, "unknown"},
      {"the printer's answer", 4, "succeeded", {{"17", "succeeded", "printed", start + 4, true}},
       State::posted_with_outcome, "succeeded"},
      {"the printer's failure", 4, "failed", {{"17", "failed", "printed", start + 4, true}},
       State::posted_with_outcome, "failed"},
      {"the final status taken", 5, "succeeded", {}, State::posted_with_outcome, "succeeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("stopped after ") + c.stopped_after);
    fs::remove_all(dir());
    clock->set(start);
    {
      auto journal = open_journal();
      road(*journal, "16");   // an earlier job, done
      clock->set(start);
      for (int step = 1; step <= c.steps; ++step) {
        advance(1);
        if (step == 1) journal->received("17");
        if (step == 2) journal->printing_reported("17", "Label Desk");
        if (step == 3) journal->about_to_post("17", "Label Desk", "http://10.0.0.7:8100");
        if (step == 4) journal->outcome("17", c.status, "printed");
        if (step == 5) journal->taken("17");
      }
    }
    advance(3600);
    auto journal = open_journal();
    if (c.steps == 3) {
      EXPECT_EQ(journal->lookup("17").state, State::posted_without_outcome);
    }
    EXPECT_EQ(journal->recover(), c.recovered);
    const JournalLookup lookup = journal->lookup("17");
    EXPECT_EQ(lookup.state, c.looked_up);
    EXPECT_EQ(lookup.status, c.looked_up_status);
    if (c.looked_up != State::never_posted) {
      EXPECT_EQ(lookup.printer, "Label Desk");
      EXPECT_EQ(lookup.endpoint, "http://10.0.0.7:8100");
      EXPECT_EQ(lookup.posted_at, start + 3);
    }
    EXPECT_EQ(journal->lookup("16").state, State::posted_with_outcome);

    // A second start before anything was sent finds the same, with the same times.
    journal.reset();
    EXPECT_EQ(open_journal()->recover(), c.recovered);
  }
}

TEST_F(JournalTest, AFailureKnownBeforeAnyPostIsOwedButTheJobMayPrintWhenHandedOutAgain) {
  {
    auto journal = open_journal();
    journal->received("5");
    journal->outcome("5", "failed", "Downloaded PDF checksum does not match the print job.");
  }
  auto journal = open_journal();
  const std::vector<PendingOutcome> owed = {{"5", "failed", "Downloaded PDF checksum does not match the print job.",
                                             testing::VirtualClock::START, false}};
  EXPECT_EQ(journal->recover(), owed);
  EXPECT_EQ(journal->lookup("5").state, State::never_posted);
  // Handed out again and printed this time: the earlier failure is owed no more.
  road(*journal, "5");
  EXPECT_TRUE(journal->pending_outcomes().empty());
  EXPECT_EQ(journal->lookup("5").status, "succeeded");
}

// A post recorded and then withdrawn (`printing` was refused, so the PDF never
// went): the job is again one that never reached a printer, also after a start
// that rewrites the journal.
TEST_F(JournalTest, AWithdrawnPostLeavesAJobThatMayPrint) {
  {
    auto journal = open_journal();
    journal->received("5");
    journal->about_to_post("5", "Label Desk", "http://10.0.0.7:8100");
    journal->post_withdrawn("5");
    EXPECT_EQ(journal->lookup("5").state, State::never_posted);
    EXPECT_TRUE(journal->pending_outcomes().empty());
  }
  for (int start = 0; start < 2; ++start) {
    auto journal = open_journal();
    EXPECT_TRUE(journal->recover().empty());
    EXPECT_EQ(journal->lookup("5").state, State::never_posted);
  }
}

// The post is the step that cannot be taken back: its record is on the disk
// before the caller is told to go on, and it is the job's only wait.
TEST_F(JournalTest, OnlyTheRecordBeforeThePostWaitsForTheDisk) {
  auto journal = open_journal();
  EXPECT_EQ(medium_log->calls, (std::vector<std::string>{"claim", "read", "replace"}));
  medium_log->calls.clear();
  for (const std::string job : {"1", "2"}) {
    journal->received(job);
    journal->printing_reported(job, "Label Desk");
    journal->about_to_post(job, "Label Desk", "http://10.0.0.7:8100");
    medium_log->calls.push_back("POST");   // what the caller does next
    journal->outcome(job, "succeeded", "printed");
    journal->taken(job);
  }
  const std::vector<std::string> expected = {
      "append received 1", "append printing 1", "append posting 1", "sync", "POST", "append outcome 1",
      "append taken 1",    "append received 2", "append printing 2", "append posting 2", "sync", "POST",
      "append outcome 2",  "append taken 2"};
  EXPECT_EQ(medium_log->calls, expected);

  // An outcome whose report meets an outage is made durable; twice is once.
  medium_log->calls.clear();
  road(*journal, "3", 4);
  journal->outcome_kept("3");
  journal->outcome_kept("3");
  EXPECT_EQ(medium_log->calls, (std::vector<std::string>{"append received 3", "append printing 3",
                                                          "append posting 3", "sync", "append outcome 3", "sync"}));
}

TEST_F(JournalTest, OneWriterAtATime) {
  LogCapture logs;
  auto first = open_journal();
  road(*first, "1", 3);
  JournalBounds bounds;
  bounds.max_jobs = 10;
  auto second = JobJournal::open(dir(), AGENT, clock, bounds);
  EXPECT_FALSE(second->health().on_disk);
  EXPECT_EQ(second->health().problem, "another Marrowfen Connect of this agent is using it");
  EXPECT_EQ(logs.messages(log::WARNING).size(), 1u);
  for (int job = 2; job <= 40; ++job) road(*second, std::to_string(job));
  EXPECT_EQ(second->lookup("40").status, "succeeded");   // in memory,
  EXPECT_EQ(second->lookup("2").state, State::never_posted);   // within the same bounds
  second->discard();                                     // leaves the other's file alone
  EXPECT_TRUE(fs::exists(file()));

  first.reset();
  auto third = JobJournal::open(dir(), AGENT, clock);
  EXPECT_TRUE(third->health().on_disk);
  EXPECT_EQ(third->lookup("1").state, State::posted_without_outcome);
  EXPECT_EQ(third->lookup("2").state, State::never_posted);
}

TEST_F(JournalTest, BoundsDropOldAndSurplusJobsButNotOutcomesTheServiceOwesWithinTheirDay) {
  JournalBounds bounds;
  bounds.max_age = 7 * 24 * 3600.0;
  bounds.max_jobs = 3;
  bounds.pending_keep = 24 * 3600.0;
  const double hour = 3600;
  {
    auto journal = open_journal(bounds);
    road(*journal, "old-owed", 4);               // outcome owed, 8 days before the end
    advance(24 * hour);
    road(*journal, "done-1");
    road(*journal, "owed-stale", 4);             // owed, older than a day at the end
    advance(4 * 24 * hour);
    road(*journal, "done-2");
    road(*journal, "unanswered", 3);             // posted, never answered: owes `unknown`
    road(*journal, "done-3");
    advance(2 * 24 * hour);
    road(*journal, "owed-1", 4);
    road(*journal, "owed-2", 4);
    road(*journal, "done-4");
    road(*journal, "done-5");
  }
  advance(hour);
  auto journal = open_journal(bounds);
  // Gone: older than seven days whatever its state; then, down to three jobs,
  // the oldest ones except outcomes owed for less than a day.
  std::vector<std::string> kept;
  for (const std::string job : {"old-owed", "done-1", "owed-stale", "done-2", "unanswered", "done-3", "owed-1",
                                "owed-2", "done-4", "done-5"}) {
    if (journal->lookup(job).state != State::never_posted) kept.push_back(job);
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"owed-1", "owed-2", "done-5"}));
}

TEST_F(JournalTest, AFullJournalDropsItsOldestJobsWithAWarningForAnOwedOutcome) {
  JournalBounds bounds;
  bounds.max_bytes = 2000;
  {
    auto journal = open_journal();
    road(*journal, "owed", 4);
    for (int job = 1; job <= 20; ++job) road(*journal, std::to_string(job));
  }
  LogCapture logs;
  auto journal = open_journal(bounds);
  EXPECT_LE(fs::file_size(file()), 2000u);
  EXPECT_EQ(journal->lookup("owed").state, State::never_posted);
  EXPECT_EQ(journal->lookup("20").status, "succeeded");
  EXPECT_EQ(logs.messages(log::WARNING),
            (std::vector<std::string>{"The job journal is full: the outcome of print job owed (succeeded), which "
                                      "Marrowfen has not taken yet, was dropped from it."}));
}

TEST_F(JournalTest, AGrowingJournalIsRewrittenAndStaysWithinItsBound) {
  JournalBounds bounds;
  bounds.max_jobs = 20;   // a rewrite holds about 6 KiB
  bounds.rewrite_above = 16 << 10;
  auto journal = open_journal(bounds);
  std::uintmax_t largest = 0;
  for (int job = 1; job <= 500; ++job) {
    road(*journal, std::to_string(job));
    largest = std::max(largest, fs::file_size(file()));
  }
  EXPECT_GT(medium_log->count("replace"), 5);
  EXPECT_LE(largest, (16u << 10) + 1024);   // the threshold and the records of one job
  journal.reset();
  journal = open_journal(bounds);
  EXPECT_EQ(journal->lookup("481").status, "succeeded");
  EXPECT_EQ(journal->lookup("480").state, State::never_posted);
}

TEST_F(JournalTest, DiscardRemovesEveryFileAndNamesWhatWasStillOwed) {
  auto journal = open_journal();
  road(*journal, "1");
  road(*journal, "2", 4, "failed", "Printer said no");
  road(*journal, "3", 3);
  fs::create_directories(dir());
  testing::write_file(dir() / (journal_file_name(AGENT) + ".unreadable"), "an earlier journal moved aside");
  const std::vector<PendingOutcome> owed = {
      {"2", "failed", "Printer said no", testing::VirtualClock::START, true},
  };
  EXPECT_EQ(journal->discard(), owed);   // job 3 is at the printer in this process
  EXPECT_TRUE(fs::is_empty(dir()));
  road(*journal, "4");
  EXPECT_TRUE(fs::is_empty(dir()));
  EXPECT_FALSE(journal->health().on_disk);
}

TEST_F(JournalTest, AnotherProcessDiscardsOnlyAJournalNoAgentHolds) {
  auto journal = open_journal();
  road(*journal, "1", 3);
  EXPECT_THROW(discard_job_journal(dir(), AGENT), std::runtime_error);
  EXPECT_TRUE(fs::exists(file()));
  journal.reset();
  const std::vector<PendingOutcome> owed = {
      {"1", "unknown", STOPPED_BEFORE_ANSWER, testing::VirtualClock::START, true}};
  EXPECT_EQ(discard_job_journal(dir(), AGENT), owed);
  EXPECT_TRUE(fs::is_empty(dir()));
  EXPECT_TRUE(discard_job_journal(dir(), AGENT).empty());
  EXPECT_TRUE(discard_job_journal(temp / "never made", AGENT).empty());
  EXPECT_FALSE(fs::exists(temp / "never made"));
}

// `status` reads the journal while the agent writes: a line half written is
// passed over, and nothing is changed or created.
TEST_F(JournalTest, AReaderInAnotherProcessToleratesAWriteInProgress) {
  EXPECT_FALSE(read_job_journal(dir(), AGENT).exists);
  EXPECT_FALSE(fs::exists(dir()));

  auto journal = open_journal();
  road(*journal, "1");
  road(*journal, "2", 4, "unknown", "Printer response timed out after submission: ...");
  road(*journal, "3", 3);
  const std::string line = encode_line(Json{{"kind", "taken"}, {"job", "2"}, {"time", 1.0}});
  append_raw(file(), line.substr(0, line.size() / 2));
  const std::string before = testing::read_file(file());

  const JournalReport report = read_job_journal(dir(), AGENT);
  EXPECT_TRUE(report.exists);
  EXPECT_EQ(report.problem, "");
  EXPECT_EQ(report.jobs, 3u);
  ASSERT_EQ(report.pending.size(), 1u);
  EXPECT_EQ(report.pending[0].job_id, "2");
  EXPECT_EQ(report.pending[0].status, "unknown");
  EXPECT_EQ(report.at_printer, std::vector<std::string>{"3"});
  EXPECT_EQ(testing::read_file(file()), before);
}

// The desktop asks for the owed outcomes from its own thread while the agent
// records.
TEST_F(JournalTest, QueriesFromAnotherThreadWhileTheAgentRecords) {
  JournalBounds bounds;
  bounds.rewrite_above = 4 << 10;   // rewrites too, now and then
  auto journal = open_journal(bounds);
  std::atomic<bool> done{false};
  std::size_t most_owed = 0;
  std::thread desktop([&] {
    while (!done) {
      most_owed = std::max(most_owed, journal->pending_outcomes().size());
      journal->health();
      journal->lookup("7");
    }
  });
  for (int job = 1; job <= 200; ++job) road(*journal, std::to_string(job), job % 10 == 0 ? 4 : 5);
  done = true;
  desktop.join();
  EXPECT_EQ(journal->pending_outcomes().size(), 20u);
  EXPECT_LE(most_owed, 20u);
}

TEST_F(JournalTest, LongTextsAreCutAndAnOverlongIdIsNotKept) {
  LogCapture logs;
  auto journal = open_journal();
  const std::string long_id(MAX_JOB_ID_BYTES + 1, '9');
  road(*journal, long_id, 3);
  EXPECT_EQ(journal->lookup(long_id).state, State::never_posted);
  EXPECT_EQ(logs.messages(log::WARNING).size(), 1u);

  const std::string id(MAX_JOB_ID_BYTES, '8');
  journal->received(id);
  journal->about_to_post(id, std::string(500, 'P'), "http://" + std::string(500, 'e'));
  journal->outcome(id, "succeeded", std::string(5000, 'd'));
  journal.reset();
  const JournalLookup lookup = open_journal()->lookup(id);
  EXPECT_EQ(lookup.printer.size(), MAX_PRINTER_CHARACTERS);
  EXPECT_EQ(lookup.endpoint.size(), MAX_ENDPOINT_CHARACTERS);
  EXPECT_EQ(lookup.detail.size(), MAX_DETAIL_CHARACTERS);
}

}  // namespace
}  // namespace marrowfen::journal
