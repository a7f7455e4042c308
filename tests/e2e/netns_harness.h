#pragma once
// Running the real program in a private network for end-to-end tests: programs
// started inside a namespace (Child) and small shell and file helpers. The
// network itself is a testing::NetnsPair (support/netns.h): namespace A for the
// agent and the service simulator, namespace B for printer simulators, so the
// agent's discovery broadcasts reach the printer side and nothing else. Root
// only. Everything it starts is killed and the namespaces are deleted when they
// go away, also after a failed check.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.h"

namespace marrowfen::e2e {

namespace fs = std::filesystem;

// Runs a shell command; its standard output, and its status through `status`.
inline std::string shell(const std::string& command, int* status = nullptr) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + command);
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  int raw = ::pclose(pipe);
  if (status) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return output;
}

inline std::string quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  return quoted + "'";
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Polls `done` every 50 ms until it holds or the time runs out.
template <typename F>
bool eventually(F done, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// A program started inside a namespace, its output going to files.
class Child {
 public:
  Child(const std::string& netns, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env, const fs::path& out_dir, const std::string& label)
      : stdout_path(out_dir / (label + ".out")), stderr_path(out_dir / (label + ".err")) {
    std::vector<std::string> argv = {"ip", "netns", "exec", netns, "env"};
    for (auto& [k, v] : env) argv.push_back(k + "=" + v);
    argv.insert(argv.end(), args.begin(), args.end());
    _pid = ::fork();
    if (_pid < 0) throw std::runtime_error("fork failed");
    if (_pid == 0) {
      ::setpgid(0, 0);
      std::freopen("/dev/null", "r", stdin);
      std::freopen(stdout_path.c_str(), "w", stdout);
      std::freopen(stderr_path.c_str(), "w", stderr);
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      ::execvp("ip", raw.data());
      std::_Exit(127);
    }
    ::setpgid(_pid, _pid);
  }
  ~Child() { kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return _pid; }
  std::string out() const { return read_text(stdout_path); }
  std::string err() const { return read_text(stderr_path); }

  void signal(int number) {
    if (!_exited) ::kill(_pid, number);
  }
  // Waits for the end; the exit status, or -1 (signal or time-out).
  int wait(double seconds) {
    if (_exited) return _status;
    eventually([&] { return poll(); }, seconds);
    return _exited ? _status : -1;
  }
  bool poll() {
    if (_exited) return true;
    int raw = 0;
    if (::waitpid(_pid, &raw, WNOHANG) == _pid) {
      _exited = true;
      _status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    return _exited;
  }
  void kill() {
    if (_exited || _pid <= 0) return;
    ::kill(-_pid, SIGTERM);
    if (wait(3) == -1 && !_exited) {
      ::kill(-_pid, SIGKILL);
      int raw = 0;
      ::waitpid(_pid, &raw, 0);
      _exited = true;
    }
  }

  const fs::path stdout_path, stderr_path;

 private:
  pid_t _pid = -1;
  bool _exited = false;
  int _status = -1;
};

// The agent's side of the network (A: the agent and the service simulator on its
// loopback) and the printers' side (B: printer simulators), on 10.77.N.0/24 with
// N from the process id, so parallel runs differ.
inline ::marrowfen::testing::NetnsPairOptions network_options() {
  const std::string subnet = "10.77." + std::to_string(1 + ::getpid() % 250);
  return {.prefix = "mfe2e", .subnet = subnet, .veth_a = "mfa", .veth_b = "mfp"};
}

}  // namespace marrowfen::e2e
