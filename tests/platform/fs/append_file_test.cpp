// Append files and lock files on every system: appends go to the end of what
// stands, a reader may read meanwhile, and one claim holds a lock at a time.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/fs/append_file.h"
#include "support/test_support.h"

namespace marrowfen::files {
namespace {

namespace fs = std::filesystem;
using marrowfen::testing::read_file;
using marrowfen::testing::TempDir;
using marrowfen::testing::write_file;

TEST(AppendFileTest, AppendsGoAfterWhatStandsAndReadersSeeThemMeanwhile) {
  TempDir temp;
  const fs::path path = temp / "jobs.journal";
  {
    AppendFile file(path);
    EXPECT_EQ(file.size(), 0u);
    file.append("one\n");
    file.sync();
    file.append("two\n");
    EXPECT_EQ(file.size(), 8u);
    EXPECT_EQ(read_file(path), "one\ntwo\n");   // while the writer holds it open
  }
  AppendFile again(path);
  EXPECT_EQ(again.size(), 8u);
  again.append("three\n");
  again.sync();
  EXPECT_EQ(read_file(path), "one\ntwo\nthree\n");

  write_file(temp / "existing", "kept\n");
  AppendFile existing(temp / "existing");
  existing.append("added\n");
  EXPECT_EQ(read_file(temp / "existing"), "kept\nadded\n");
}

TEST(AppendFileTest, WhereNoDirectoryCanBeNeitherOpens) {
  TempDir temp;
  write_file(temp / "plain", "a file, not a directory");
  EXPECT_THROW(AppendFile(temp / "plain" / "jobs.journal"), fs::filesystem_error);
  EXPECT_THROW(FileLock::try_claim(temp / "plain" / "jobs.lock"), fs::filesystem_error);
  EXPECT_THROW(AppendFile(temp.path()), fs::filesystem_error);   // a directory where the file belongs
}

TEST(FileLockTest, OneClaimHoldsItAtATime) {
  TempDir temp;
  const fs::path path = temp / "jobs.lock";
  std::optional<FileLock> first = FileLock::try_claim(path);
  ASSERT_TRUE(first);
  EXPECT_FALSE(FileLock::try_claim(path));   // another claim of this process, as of another process
  first.reset();
  std::optional<FileLock> second = FileLock::try_claim(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->path(), path);
}

}  // namespace
}  // namespace marrowfen::files
