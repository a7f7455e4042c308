#pragma once
// A private two-namespace network for running the real program: namespace
// "agent" (the agent and the service simulator on its loopback) and namespace
// "printer" (printer simulators), joined by a veth pair 10.77.N.0/24 with
// default routes on the veths, so the agent's discovery broadcasts reach the
// printer namespace and nothing else. Root only. Everything it starts is killed
// and the namespaces are deleted when it goes away, also after a failed check.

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

class Network {
 public:
  // Subnet 10.77.N.0/24 with N from the process id, so parallel runs differ.
  Network() {
    const int id = static_cast<int>(::getpid());
    subnet = 1 + id % 250;
    agent_ns = "mfe2e-a-" + std::to_string(id);
    printer_ns = "mfe2e-p-" + std::to_string(id);
    agent_ip = "10.77." + std::to_string(subnet) + ".1";
    printer_ip = "10.77." + std::to_string(subnet) + ".2";
    remove_leftovers();
    const std::string veth_a = "mfa" + std::to_string(id);
    const std::string veth_p = "mfp" + std::to_string(id);
    const std::vector<std::string> steps = {
        "ip netns add " + agent_ns,
        "ip netns add " + printer_ns,
        "ip link add " + veth_a + " netns " + agent_ns + " type veth peer name " + veth_p + " netns " + printer_ns,
        "ip -n " + agent_ns + " addr add " + agent_ip + "/24 dev " + veth_a,
        "ip -n " + printer_ns + " addr add " + printer_ip + "/24 dev " + veth_p,
        "ip -n " + agent_ns + " link set lo up",
        "ip -n " + printer_ns + " link set lo up",
        "ip -n " + agent_ns + " link set " + veth_a + " up",
        "ip -n " + printer_ns + " link set " + veth_p + " up",
        "ip -n " + agent_ns + " route add default dev " + veth_a,
        "ip -n " + printer_ns + " route add default dev " + veth_p,
    };
    for (auto& step : steps) {
      int status = 0;
      shell(step, &status);
      if (status != 0) {
        remove();
        throw std::runtime_error("network set-up failed at: " + step);
      }
    }
  }
  ~Network() { remove(); }
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  void remove() {
    for (auto& ns : {agent_ns, printer_ns}) {
      shell("ip netns pids " + ns + " | xargs -r kill -9");
      shell("ip netns delete " + ns);
    }
  }

  // Namespaces of earlier runs whose process is gone.
  static void remove_leftovers() {
    std::istringstream list(shell("ip netns list"));
    std::string line;
    while (std::getline(list, line)) {
      std::string name = line.substr(0, line.find(' '));
      if (name.rfind("mfe2e-", 0) != 0 || name.size() < 9) continue;
      pid_t owner = static_cast<pid_t>(std::atoi(name.substr(8).c_str()));
      if (owner > 0 && ::kill(owner, 0) != 0) {
        shell("ip netns pids " + name + " | xargs -r kill -9");
        shell("ip netns delete " + name);
      }
    }
  }

  int subnet = 0;
  std::string agent_ns, printer_ns, agent_ip, printer_ip;
};

}  // namespace marrowfen::e2e
