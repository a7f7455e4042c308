#pragma once
// A write that meets a full disk, or a crash in the middle of writing, made on
// purpose (Linux): `action` runs in a child process of its own whose file size
// limit is `limit` bytes. With a full disk, SIGXFSZ is ignored, so the write
// past the limit fails with EFBIG as one would on a full disk; with a crash,
// SIGXFSZ ends the child there, as a crash or a power cut would.
//
//   const auto end = testing::write_under_file_size_limit(40, testing::WriteFault::Crash, [&] { save(); });
//   EXPECT_TRUE(end.crashed);

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

namespace marrowfen::testing {

enum class WriteFault { FullDisk, Crash };

// What became of the child.
struct FaultedWrite {
  bool returned = false;   // `action` returned
  bool os_error = false;   // it raised std::filesystem::filesystem_error
  bool other_error = false;  // it raised something else
  bool crashed = false;    // SIGXFSZ ended it
};

inline FaultedWrite write_under_file_size_limit(rlim_t limit, WriteFault fault, const std::function<void()>& action) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, fault == WriteFault::FullDisk ? SIG_IGN : SIG_DFL);
    rlimit limits{};
    ::getrlimit(RLIMIT_FSIZE, &limits);
    limits.rlim_cur = limit;
    if (::setrlimit(RLIMIT_FSIZE, &limits) != 0) ::_exit(4);
    try {
      action();
    } catch (const std::filesystem::filesystem_error&) {
      ::_exit(1);
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return {};
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return {code == 0, code == 1, code == 2, WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ};
}

}  // namespace marrowfen::testing
