// Faults of the journal never stop printing: a medium that fails at any step
// leaves the journal in memory with one WARNING, and it is on disk again once
// the medium works; a journal that cannot be read is moved aside.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "journal/journal_fixture.h"
#include "platform/sysinfo/sysinfo.h"

namespace marrowfen::journal {
namespace {

namespace fs = std::filesystem;
using State = JournalLookup::State;
using testing::LogCapture;

// Drives the journal through media that fail, directories that cannot be made and files that
// cannot be read, and checks its health, its log and what a later open finds. In the first two
// tests records go to memory while the disk refuses, a record made once the retry is due brings
// them to disk, and a reopened journal proves it. The third plants a bad file before opening and
// follows it to its new name. A journal is reset before its directory is opened again, because the
// old object still holds the claim.
std::string name_of(const fs::path& path) { return sysinfo::path_to_utf8(path); }

TEST_F(JournalTest, AFailingMediumLeavesTheJournalInMemoryUntilItWorksAgain) {
  struct Case {
    const char* name;
    std::string failing;
    bool from_the_start;   // or from the middle of a run
  };
  const std::vector<Case> cases = {
      {"the directory or its lock cannot be made", "claim", true},
      {"the journal cannot be read", "read", true},
      {"it cannot be written anew", "replace", true},
      {"an append fails (a full disk)", "append", false},
      {"a flush fails", "sync", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    medium_log->failing.clear();
    // The temporary journal is gone at the end of this statement, so its claim is released and
    // `before` holds job 0's finished road.
    road(*open_journal(), "0");
    const std::string before = testing::read_file(file());

    LogCapture logs;
    if (c.from_the_start) medium_log->failing.insert(c.failing);
    auto journal = open_journal();
    // An append or flush fault is set only after the open, so the journal starts on disk and loses
    // it at a record of job 1.
    if (!c.from_the_start) medium_log->failing.insert(c.failing);
    road(*journal, "1");
    // Four steps leave job 2 with an outcome not yet taken, the one pending outcome counted below
    // and again after the reopen.
    road(*journal, "2", 4);
    advance(30);
    road(*journal, "3");   // before the retry is due

    const JournalHealth health = journal->health();
    EXPECT_FALSE(health.on_disk);
    EXPECT_NE(health.problem.find("cannot " + c.failing), std::string::npos) << health.problem;
    ASSERT_EQ(logs.messages(log::WARNING).size(), 1u);
    EXPECT_EQ(logs.messages(log::WARNING)[0],
              "The job journal " + name_of(file()) + " cannot be written (" + health.problem +
                  "); this agent keeps its jobs in memory only until it can, and a job cut short by a crash "
                  "meanwhile may be printed again.");
    // The road goes on from memory.
    EXPECT_EQ(journal->lookup("1").status, "succeeded");
    EXPECT_EQ(journal->pending_outcomes().size(), 1u);
    // What could not be read is not written over.
    if (c.failing == "read") {
      EXPECT_EQ(testing::read_file(file()), before);
    }

    medium_log->failing.clear();
    // With the 30 seconds above, 61 have passed since the medium first failed; job 4's records
    // then give the journal its occasion to try the disk again.
    advance(31);
    road(*journal, "4");
    EXPECT_TRUE(journal->health().on_disk);
    EXPECT_EQ(journal->health().problem, "");
    EXPECT_TRUE(logs.contains("The job journal " + name_of(file()) + " is written to disk again.", log::INFO));
    EXPECT_EQ(logs.messages(log::WARNING).size(), 1u);

    journal.reset();
    journal = open_journal();
    // Jobs 1 and 3 were recorded while the medium failed, so finding them shows that the return to
    // disk wrote out what memory held; job 0 shows that the older file's content was kept with it.
    for (const std::string job : {"0", "1", "3", "4"}) EXPECT_EQ(journal->lookup(job).status, "succeeded") << job;
    EXPECT_EQ(journal->recover().size(), 1u);   // job 2's outcome, still owed
  }
}

TEST_F(JournalTest, ADirectoryThatCannotBeMadeIsTriedAgainLater) {
  testing::write_file(dir(), "a file where the directory belongs");
  LogCapture logs;
  // Opened by path and not through the fixture's recording medium, so the refusal comes from the
  // file system itself.
  auto journal = JobJournal::open(dir(), AGENT, clock);
  road(*journal, "1");
  EXPECT_FALSE(journal->health().on_disk);
  EXPECT_EQ(logs.messages(log::WARNING).size(), 1u);
  EXPECT_EQ(journal->lookup("1").status, "succeeded");

  fs::remove(dir());
  advance(60);
  road(*journal, "2");
  EXPECT_TRUE(journal->health().on_disk);
  journal.reset();
  journal = JobJournal::open(dir(), AGENT, clock);
  EXPECT_EQ(journal->lookup("1").status, "succeeded");
  EXPECT_EQ(journal->lookup("2").status, "succeeded");
}

TEST_F(JournalTest, AJournalThatCannotBeReadIsMovedAsideOnceAndWhatPassesItsCheckIsKept) {
  std::string sound;
  {
    auto journal = open_journal();
    road(*journal, "1");
    road(*journal, "2", 3);
    road(*journal, "3");
    journal.reset();
    sound = testing::read_file(file());
  }
  std::string damaged = sound;
  damaged[damaged.find("\"received\", \"job\": \"2\"") + 4] ^= 0x20;   // job 2's `received`
  struct Case {
    const char* name;
    std::string text;       // empty: a directory in its place
    std::string problem;
    std::size_t salvaged;
    std::uintmax_t max_read = JournalBounds{}.max_read;
  };
  const std::vector<Case> cases = {
      {"not a journal", "hello\nworld\n", "it does not begin as a job journal", 0},
      {"another agent's",
       encode_line(header_record("https://connect.marrowfen.example|43", 1)) +
           encode_line(Json{{"kind", "received"}, {"job", "1"}, {"time", 1.0}}),
       "it belongs to another agent", 0},
      {"a damaged line", damaged, "1 of its lines failed their check, the first at line 7", 3},
      {"too large to read", sound, "it is larger than 100 bytes", 0, 100},
      {"a directory in its place", "", "it is not a file", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    fs::create_directories(dir());
    if (c.text.empty()) {
      // The child shows afterwards that the directory was moved with its contents.
      fs::create_directories(file() / "inside");
    } else {
      testing::write_file(file(), c.text);
    }
    JournalBounds bounds;
    bounds.max_read = c.max_read;
    LogCapture logs;
    auto journal = open_journal(bounds);
    EXPECT_TRUE(journal->health().on_disk);
    const fs::path aside = dir() / (journal_file_name(AGENT) + ".unreadable");
    if (c.text.empty()) {
      EXPECT_TRUE(fs::is_directory(aside / "inside"));
    } else {
      EXPECT_EQ(testing::read_file(aside), c.text);
    }
    const std::string moved = "it was moved to " + name_of(aside) + " and a new one started";
    const std::vector<std::string> expected = {
        c.salvaged ? "The job journal " + name_of(file()) + " could not be read whole (" + c.problem + "); " + moved +
                         " with the " + std::to_string(c.salvaged) + " job(s) that could be read."
                   : "The job journal " + name_of(file()) + " could not be read (" + c.problem + "); " + moved + "."};
    // Comparing the whole list also rules out a second warning.
    EXPECT_EQ(logs.messages(log::WARNING), expected);
    if (c.salvaged) {
      // Job 2's `received` is lost; that it reached a printer is not.
      EXPECT_EQ(journal->lookup("1").status, "succeeded");
      EXPECT_EQ(journal->lookup("2").state, State::posted_without_outcome);
    }
    journal.reset();
    logs.clear();
    // This start reads the new journal, so the warning does not come again.
    open_journal();
    EXPECT_TRUE(logs.messages(log::WARNING).empty());
  }
}

}  // namespace
}  // namespace marrowfen::journal
