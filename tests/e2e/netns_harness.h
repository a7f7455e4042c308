#pragma once
// Running the real program in a private network for end-to-end tests: programs
// started inside a namespace (start_in) and small shell and file helpers. The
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

#include "support/child_process.h"
#include "support/netns.h"
#include "support/test_support.h"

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

using ::marrowfen::testing::eventually;

using Child = ::marrowfen::testing::ChildProcess;

// A program started inside a namespace, its output going to <label>.out and
// <label>.err in `out_dir`.
inline std::unique_ptr<Child> start_in(const std::string& netns, const std::vector<std::string>& args,
                                       const std::map<std::string, std::string>& env, const fs::path& out_dir,
                                       const std::string& label) {
  auto child = std::make_unique<Child>(::marrowfen::testing::ChildOptions{.args = args,
                                                                          .env = env,
                                                                          .netns = netns,
                                                                          .stdout_path = out_dir / (label + ".out"),
                                                                          .stderr_path = out_dir / (label + ".err")});
  if (!child->started()) throw std::runtime_error("cannot start " + args.front());
  return child;
}

// The agent's side of the network (A: the agent and the service simulator on its
// loopback) and the printers' side (B: printer simulators), on 10.77.N.0/24 with
// N from the process id, so parallel runs differ.
inline ::marrowfen::testing::NetnsPairOptions network_options() {
  const std::string subnet = "10.77." + std::to_string(1 + ::getpid() % 250);
  return {.prefix = "mfe2e", .subnet = subnet, .veth_a = "mfa", .veth_b = "mfp"};
}

}  // namespace marrowfen::e2e
