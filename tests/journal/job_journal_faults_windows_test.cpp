// The journal against the system's own refusals on Windows: a journal file
// that another program (a backup or virus scanner, say) holds open without
// sharing it.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "journal/journal_fixture.h"

namespace marrowfen::journal {
namespace {

using testing::LogCapture;

TEST_F(JournalTest, AJournalFileThatAnotherProgramHoldsUnshared) {
  road(*JobJournal::open(dir(), AGENT, clock), "1");
  HANDLE held = ::CreateFileW(file().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  LogCapture logs;
  auto journal = JobJournal::open(dir(), AGENT, clock);
  EXPECT_FALSE(journal->health().on_disk);
  EXPECT_EQ(logs.messages(log::WARNING).size(), 1u);
  road(*journal, "2");   // in memory
  const std::string problem = journal->health().problem;

  ::CloseHandle(held);
  advance(60);
  road(*journal, "3");
  EXPECT_TRUE(journal->health().on_disk) << problem;
  journal.reset();
  journal = JobJournal::open(dir(), AGENT, clock);
  for (const std::string job : {"1", "2", "3"}) EXPECT_EQ(journal->lookup(job).status, "succeeded") << job;
}

}  // namespace
}  // namespace marrowfen::journal
