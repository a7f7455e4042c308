// The password prompt of the built program on a terminal, run as a shell with
// job control runs it (in a process group of its own, in the foreground), so
// that Ctrl-Z stops it: the shell gets its echo back while the program is
// stopped, echo goes off again once it goes on, and a signal the program was
// started with ignored stays ignored.

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace marrowfen::console {
namespace {

// The program at its prompt on a terminal of its own, with a job-control shell
// as its parent, which writes "[stopped]" to the terminal when the program stops.
class PromptJob {
 public:
  // `ignored`: a signal the program starts with ignored (0: none).
  explicit PromptJob(int ignored) {
    std::vector<std::string> args = {MARROWFEN_CONNECT_PATH, "login", "--server",
                                     "http://127.0.0.1:" + std::to_string(unused_port()), "--email", "a@b.example"};
    _shell = ::forkpty(&_master, nullptr, nullptr, nullptr);
    if (_shell == 0) shell(args, ignored);
  }
  ~PromptJob() {
    if (_program > 0) ::kill(_program, SIGKILL);
    if (_shell > 0) {
      ::kill(_shell, SIGKILL);
      ::waitpid(_shell, nullptr, 0);
    }
    if (_master >= 0) ::close(_master);
  }

  bool started() const { return _shell > 0; }
  // Reads the terminal until `text` has appeared (or the time is up).
  bool wait_for(const std::string& text, double seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (_screen.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{_master, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[512];
      const ssize_t n = ::read(_master, buffer, sizeof buffer);
      if (n <= 0) break;
      _screen.append(buffer, static_cast<std::size_t>(n));
    }
    if (_program <= 0) _program = ::tcgetpgrp(_master);
    return _screen.find(text) != std::string::npos;
  }
  void type(const std::string& keys) { ASSERT_EQ(::write(_master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }
  bool echo() const {
    termios settings{};
    return ::tcgetattr(_master, &settings) == 0 && (settings.c_lflag & ECHO);
  }
  // The program's state letter in /proc (T: stopped).
  char state() const {
    std::ifstream stat("/proc/" + std::to_string(_program) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto end = line.rfind(')');
    return end == std::string::npos || end + 2 >= line.size() ? '?' : line[end + 2];
  }
  pid_t program() const { return _program; }
  const std::string& screen() const { return _screen; }
  // The shell's exit status: the program's.
  int wait() {
    int status = 0;
    while (wait_for("\x04never", 0.05) || ::waitpid(_shell, &status, WNOHANG) == 0) {
    }
    _shell = -1;
    _program = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  static int unused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
  }

  // In the child: the session leader of the terminal, like a login shell.
  [[noreturn]] static void shell(std::vector<std::string>& args, int ignored) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(SIGTTOU, SIG_IGN);  // to hand the terminal over
    const pid_t program = ::fork();
    if (program == 0) {
      ::setpgid(0, 0);
      ::tcsetpgrp(STDIN_FILENO, ::getpid());
      ::signal(SIGTTOU, SIG_DFL);
      if (ignored != 0) ::signal(ignored, SIG_IGN);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::setpgid(program, program);
    int status = 0;
    while (::waitpid(program, &status, WUNTRACED) == program) {
      if (WIFSTOPPED(status)) {
        ::write(STDOUT_FILENO, "[stopped]", 9);
        continue;
      }
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    ::_exit(126);
  }

  int _master = -1;
  pid_t _shell = -1;
  pid_t _program = -1;
  std::string _screen;
};

TEST(PasswordPromptJobControl, CtrlZGivesTheShellItsEchoAndTheContinuedPromptTakesItAway) {
  PromptJob job(0);
  ASSERT_TRUE(job.started());
  ASSERT_TRUE(job.wait_for("Password: ")) << job.screen();
  EXPECT_FALSE(job.echo());

  job.type("hal\x1a");
  ASSERT_TRUE(job.wait_for("[stopped]")) << job.screen();
  EXPECT_EQ(job.state(), 'T');
  EXPECT_TRUE(job.echo()) << "stopped with echo off";

  ::kill(job.program(), SIGCONT);
  EXPECT_TRUE(testing::eventually([&] { return !job.echo(); }, 10)) << "went on with echo on";
  job.type("f\n");
  EXPECT_EQ(job.wait(), 1) << job.screen();  // nobody answers at the server address
  EXPECT_EQ(job.screen().find("half"), std::string::npos) << job.screen();
  EXPECT_TRUE(job.echo());
}

// Started with a signal ignored (nohup ignores hang-ups; a shell without job
// control, Ctrl-Z): the prompt does not take it over.
TEST(PasswordPromptJobControl, SignalsInheritedAsIgnoredStayIgnored) {
  const struct {
    const char* name;
    int signal;
  } cases[] = {{"SIGTSTP", SIGTSTP}, {"SIGHUP", SIGHUP}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PromptJob job(c.signal);
    ASSERT_TRUE(job.started());
    ASSERT_TRUE(job.wait_for("Password: ")) << job.screen();
    ::kill(job.program(), c.signal);
    job.type("half\n");
    EXPECT_EQ(job.wait(), 1) << job.screen();  // went on to sign in
    EXPECT_EQ(job.screen().find("[stopped]"), std::string::npos) << job.screen();
    EXPECT_TRUE(job.echo());
  }
}

}  // namespace
}  // namespace marrowfen::console
