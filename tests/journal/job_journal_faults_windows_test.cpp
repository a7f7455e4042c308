// The journal against the system's own refusals on Windows: a journal file
// marked read-only.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "journal/journal_fixture.h"

namespace marrowfen::journal {
namespace {

using testing::LogCapture;

TEST_F(JournalTest, AJournalFileMarkedReadOnly) {
  road(*JobJournal::open(dir(), AGENT, clock), "1");
  ASSERT_TRUE(::SetFileAttributesW(file().c_str(), FILE_ATTRIBUTE_READONLY));
  LogCapture logs;
  auto journal = JobJournal::open(dir(), AGENT, clock);
  EXPECT_FALSE(journal->health().on_disk);
  EXPECT_EQ(logs.messages(log::WARNING).size(), 1u);
  EXPECT_EQ(journal->lookup("1").status, "succeeded");   // it was read
  road(*journal, "2");

  ASSERT_TRUE(::SetFileAttributesW(file().c_str(), FILE_ATTRIBUTE_NORMAL));
  advance(60);
  road(*journal, "3");
  EXPECT_TRUE(journal->health().on_disk);
  journal.reset();
  journal = JobJournal::open(dir(), AGENT, clock);
  for (const std::string job : {"1", "2", "3"}) EXPECT_EQ(journal->lookup(job).status, "succeeded") << job;
}

}  // namespace
}  // namespace marrowfen::journal
