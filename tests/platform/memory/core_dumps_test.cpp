// A process that holds secrets is kept out of core dumps.

#include "platform/memory/core_dumps.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "support/child_process.h"
#include "support/test_support.h"

namespace marrowfen::memory {
namespace {

// In a child of its own, so the test program stays as it was.
TEST(CoreDumps, ProcessBecomesNonDumpable) {
  ASSERT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1) << "the test must start dumpable";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    keep_out_of_core_dumps();
    ::_exit(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The built program, run as another user on each of its roads that come to
// hold a secret: `pair` while it waits for an answer that never comes, and the
// desktop (on its sign-in page, offscreen). The system shows a non-dumpable
// process by giving its /proc files to root.
TEST(CoreDumps, TheProgramIsNonDumpableOnEveryRoad) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);  // connections complete, nothing ever answers
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string server = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  struct Road {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  };
  std::vector<Road> roads = {{"pair", {"pair", "--server", server, "--code", "C"}, {}}};
#if MARROWFEN_HAS_DESKTOP
  // Not signed in, so no agent starts and nothing is broadcast; the session
  // bus of the test's user refuses another user, so the vault is unavailable.
  roads.push_back({"desktop", {}, {{"QT_QPA_PLATFORM", "offscreen"}}});
#endif
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    std::vector<std::string> args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     MARROWFEN_CONNECT_PATH};
    args.insert(args.end(), road.args.begin(), road.args.end());
    std::map<std::string, std::string> env = {{"MARROWFEN_CONNECT_CONFIG_DIR", (dir / "config").string()},
                                              {"HOME", dir.path().string()},
                                              {"XDG_RUNTIME_DIR", dir.path().string()}};
    env.insert(road.env.begin(), road.env.end());
    testing::ChildProcess program({.args = args, .env = env, .stdout_path = dir / "program.out"});
    ASSERT_TRUE(program.started());
    const std::string proc = "/proc/" + std::to_string(program.pid());
    // Changing its user leaves setpriv non-dumpable too, until it starts the
    // program: only the program's own files count.
    auto running_program = [&] {
      std::error_code error;
      const auto exe = std::filesystem::read_symlink(proc + "/exe", error);
      return !error && exe == std::filesystem::canonical(MARROWFEN_CONNECT_PATH);
    };
    struct stat info {};
    EXPECT_TRUE(testing::eventually(
        [&] { return running_program() && ::stat((proc + "/status").c_str(), &info) == 0 && info.st_uid == 0; }, 10))
        << "its files stay the user's: " << info.st_uid << "\n" << program.out();
    program.kill();
  }
  ::close(listener);
}

}  // namespace
}  // namespace marrowfen::memory
