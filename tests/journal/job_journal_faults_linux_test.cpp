// The journal against the system's own refusals on Linux: a disk that fills
// up in the middle of a record, and a journal file that may not be changed.

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "journal/journal_fixture.h"

namespace marrowfen::journal {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;

// The process may not make files larger than `bytes` for the scope: a write
// past it fails as a full disk's does, after what fits.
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

TEST_F(JournalTest, ADiskThatFillsUpInTheMiddleOfARecord) {
  auto journal = JobJournal::open(dir(), AGENT, clock);
  road(*journal, "1");
  LogCapture logs;
  {
    FileSizeLimit full(fs::file_size(file()) + 30);   // part of the next record fits
    road(*journal, "2");
    road(*journal, "3", 3);   // its post is recorded in memory only, and goes on
  }
  EXPECT_FALSE(journal->health().on_disk);
  EXPECT_NE(journal->health().problem.find("File too large"), std::string::npos) << journal->health().problem;
  EXPECT_EQ(logs.messages(log::WARNING).size(), 1u);
  // On disk: job 1 whole and a torn line, which a reader passes over.
  const std::string text = testing::read_file(file());
  EXPECT_NE(text.back(), '\n');
  const JournalReport report = read_job_journal(dir(), AGENT);
  EXPECT_EQ(report.problem, "");
  EXPECT_EQ(report.jobs, 1u);

  advance(60);
  journal->outcome("3", "succeeded", "printed");
  EXPECT_TRUE(journal->health().on_disk);
  const ParsedJournal parsed = parse_journal(testing::read_file(file()), AGENT);
  EXPECT_EQ(parsed.verdict, ParsedJournal::Verdict::sound);
  EXPECT_FALSE(parsed.torn_tail);
  EXPECT_EQ(parsed.jobs.size(), 3u);
  EXPECT_EQ(parsed.jobs.find("3")->status, "succeeded");
}

// Sets or clears the immutable attribute, which even root may not write
// through; an empty text when done, else why not.
std::string set_immutable(const fs::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  int flags = 0;
  std::string problem;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    problem = std::strerror(errno);
  } else {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) problem = std::strerror(errno);
  }
  ::close(fd);
  return problem;
}

TEST_F(JournalTest, AJournalFileThatMayNotBeChanged) {
  auto journal = JobJournal::open(dir(), AGENT, clock);
  road(*journal, "1");
  if (const std::string problem = set_immutable(file(), true); !problem.empty()) {
    GTEST_SKIP() << "this file system or user cannot make a file immutable: " << problem;
  }
  struct Mutable {
    fs::path path;
    ~Mutable() { set_immutable(path, false); }
  } restore{file()};

  LogCapture logs;
  road(*journal, "2");
  EXPECT_FALSE(journal->health().on_disk);
  EXPECT_NE(journal->health().problem.find("Operation not permitted"), std::string::npos);
  advance(60);
  road(*journal, "3");   // writing it anew is refused too
  EXPECT_FALSE(journal->health().on_disk);
  EXPECT_EQ(logs.messages(log::WARNING).size(), 1u);

  set_immutable(file(), false);
  advance(60);
  road(*journal, "4");
  EXPECT_TRUE(journal->health().on_disk);
  journal.reset();
  journal = JobJournal::open(dir(), AGENT, clock);
  for (const std::string job : {"1", "2", "3", "4"}) EXPECT_EQ(journal->lookup(job).status, "succeeded") << job;
}

}  // namespace
}  // namespace marrowfen::journal
