#pragma once
// A background child process for tests: its standard output and error go to a
// file, and it is ended (SIGTERM, then SIGKILL) when the object goes.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace marrowfen::testing {

class Child {
 public:
  Child(const std::vector<std::string>& args, std::filesystem::path output) : _output(std::move(output)) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, _output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    if (posix_spawnp(&_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) _pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (_pid <= 0 || _reaped) return;
    ::kill(_pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(_pid, nullptr, WNOHANG) == _pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(_pid, SIGKILL);
    ::waitpid(_pid, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return _pid > 0; }
  // Everything the child wrote so far.
  std::string output() const {
    std::ifstream in(_output, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Waits until the output contains `text`; returns the output.
  std::string wait_for(const std::string& text, double seconds = 10.0) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::string out = output();
    while (out.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      out = output();
    }
    return out;
  }
  // Waits for the child to end by itself; its exit status, or -1.
  int wait_exit() {
    int status = 0;
    if (::waitpid(_pid, &status, 0) != _pid) return -1;
    _reaped = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::filesystem::path _output;
  pid_t _pid = -1;
  bool _reaped = false;
};

}  // namespace marrowfen::testing
