#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/spawn.h"
#include "support/test_support.h"

namespace marrowfen::testing {
namespace {

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> args, std::filesystem::path output)
    : ChildProcess(ChildOptions{.args = std::move(args), .stdout_path = std::move(output)}) {}

ChildProcess::ChildProcess(ChildOptions options) : _options(std::move(options)) {
  std::vector<std::string> args;
  if (_options.netns) args = {"ip", "netns", "exec", *_options.netns};
  args.insert(args.end(), _options.args.begin(), _options.args.end());
  if (args.empty()) return;

  EnvironmentChanges changes(_options.env.begin(), _options.env.end());
  SpawnRequest request{.args = std::move(args),
                       .env = child_environment(changes),
                       .streams = [this](posix_spawn_file_actions_t& actions) {
                         int error = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
                         if (!error)
                           error = posix_spawn_file_actions_addopen(&actions, 1, _options.stdout_path.c_str(),
                                                                    O_WRONLY | O_CREAT | O_TRUNC, 0644);
                         if (error) return error;
                         if (_options.stderr_path)
                           return posix_spawn_file_actions_addopen(&actions, 2, _options.stderr_path->c_str(),
                                                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
                         return posix_spawn_file_actions_adddup2(&actions, 1, 2);
                       },
                       // The stop signals a test sends reach the program as they would from a shell.
                       .default_signals = true};
  if (spawn_in_own_group(request, _pid) != 0) _pid = -1;
}

ChildProcess::~ChildProcess() { kill(); }

std::string ChildProcess::out() const { return read_all(_options.stdout_path); }

std::string ChildProcess::err() const { return read_all(_options.stderr_path.value_or(_options.stdout_path)); }

std::string ChildProcess::wait_for(const std::string& text, double seconds) const {
  std::string output;
  eventually([&] { return (output = out()).find(text) != std::string::npos; }, seconds);
  return output;
}

void ChildProcess::signal(int number) {
  if (started() && !_exited) ::kill(_pid, number);
}

bool ChildProcess::poll() {
  if (!started() || _exited) return true;
  int raw = 0;
  if (::waitpid(_pid, &raw, WNOHANG) == _pid) {
    _exited = true;
    _status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
  return _exited;
}

int ChildProcess::wait(double seconds) {
  eventually([&] { return poll(); }, seconds);
  return _exited ? _status : -1;
}

void ChildProcess::kill() {
  if (!started() || poll()) return;
  ::kill(-_pid, SIGTERM);
  if (wait(3.0) == -1 && !_exited) {
    ::kill(-_pid, SIGKILL);
    int raw = 0;
    ::waitpid(_pid, &raw, 0);
    _exited = true;
  }
}

}  // namespace marrowfen::testing
