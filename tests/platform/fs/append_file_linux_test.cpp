// Append files and lock files on Linux: modes, links, a full disk and a
// holder that is killed.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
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

fs::perms mode_of(const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::all; }

TEST(AppendFileLinuxTest, NewFilesAreOwnerOnlyWhateverTheUmask) {
  TempDir temp;
  const mode_t before = ::umask(0);
  AppendFile file(temp / "jobs.journal");
  std::optional<FileLock> lock = FileLock::try_claim(temp / "jobs.lock");
  ::umask(before);
  ASSERT_TRUE(lock);
  EXPECT_EQ(mode_of(temp / "jobs.journal"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode_of(temp / "jobs.lock"), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(AppendFileLinuxTest, NeverThroughALink) {
  TempDir temp;
  write_file(temp / "elsewhere", "untouched");
  fs::create_symlink(temp / "elsewhere", temp / "jobs.journal");
  fs::create_symlink(temp / "elsewhere", temp / "jobs.lock");
  EXPECT_THROW(AppendFile(temp / "jobs.journal"), fs::filesystem_error);
  EXPECT_THROW(FileLock::try_claim(temp / "jobs.lock"), fs::filesystem_error);
  EXPECT_EQ(read_file(temp / "elsewhere"), "untouched");
}

// The disk's limit, as a full disk sets it: the process may not make files
// larger than this many bytes for the scope (a write past it fails as a full
// disk's does, after what fits).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &_before);
    _previous_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = _before;
    limit.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &_before);
    ::signal(SIGXFSZ, _previous_handler);
  }

 private:
  rlimit _before{};
  sighandler_t _previous_handler;
};

TEST(AppendFileLinuxTest, AFullDiskFailsTheAppendAfterWhatFits) {
  TempDir temp;
  AppendFile file(temp / "jobs.journal");
  file.append("0123456789\n");
  {
    FileSizeLimit full(16);
    try {
      file.append("abcdefghij\n");
      FAIL() << "an append past the limit went through";
    } catch (const fs::filesystem_error& failure) {
      EXPECT_EQ(failure.code().value(), EFBIG) << failure.what();
    }
  }
  EXPECT_EQ(read_file(temp / "jobs.journal"), "0123456789\nabcde");
  EXPECT_EQ(file.size(), 16u);
  file.append("\n");   // room again
  file.sync();
  EXPECT_EQ(file.size(), 17u);
}

TEST(FileLockLinuxTest, AnotherProcessIsRefusedAndAKilledHolderReleasesIt) {
  TempDir temp;
  const fs::path path = temp / "jobs.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::optional<FileLock> held = FileLock::try_claim(path);
    const char answer = held ? 'y' : 'n';
    if (::write(ready[1], &answer, 1) != 1) ::_exit(2);
    while (true) ::pause();
  }
  ::close(ready[1]);
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(answer, 'y');
  EXPECT_FALSE(FileLock::try_claim(path));

  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(FileLock::try_claim(path));
}

}  // namespace
}  // namespace marrowfen::files
