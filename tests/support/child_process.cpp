#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string_view>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/test_support.h"

extern char** environ;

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

  std::vector<std::string> env_entries;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    if (_options.env.count(std::string(text.substr(0, text.find('=')))) == 0) env_entries.emplace_back(text);
  }
  for (const auto& [name, value] : _options.env) env_entries.push_back(name + "=" + value);

  std::vector<char*> argv, envp;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  for (std::string& entry : env_entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, _options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (_options.stderr_path) {
    posix_spawn_file_actions_addopen(&actions, 2, _options.stderr_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  } else {
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  // A process group of its own, so that ending it also ends what it started.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  if (posix_spawnp(&_pid, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) _pid = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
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
