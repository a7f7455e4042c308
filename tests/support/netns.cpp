#include "support/netns.h"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace marrowfen::testing {

namespace {

// Runs a shell command with its output discarded; its exit status, or -1.
int run(const std::string& command) {
  const int raw = std::system((command + " >/dev/null 2>&1").c_str());
  return raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// The standard output of a shell command (its errors discarded).
std::string output_of(const std::string& command, int* status = nullptr) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) {
    if (status) *status = -1;
    return output;
  }
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int raw = ::pclose(pipe);
  if (status) *status = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return output;
}

void kill_and_delete(const std::string& ns) {
  run("ip netns pids " + ns + " | xargs -r kill -9");
  run("ip netns delete " + ns);
}

}  // namespace

NetnsPair::NetnsPair(const NetnsPairOptions& options) {
  const std::string id = std::to_string(::getpid());
  a = options.prefix + "-a-" + id;
  b = options.prefix + "-b-" + id;
  a_ip = options.subnet + ".1";
  b_ip = options.subnet + ".2";
  remove_leftovers(options.prefix);
  const std::string veth_a = options.veth_a + id;
  const std::string veth_b = options.veth_b + id;
  const std::vector<std::string> steps = {
      "ip netns add " + a,
      "ip netns add " + b,
      "ip link add " + veth_a + " netns " + a + " type veth peer name " + veth_b + " netns " + b,
      "ip -n " + a + " addr add " + a_ip + "/24 dev " + veth_a,
      "ip -n " + b + " addr add " + b_ip + "/24 dev " + veth_b,
      "ip -n " + a + " link set lo up",
      "ip -n " + b + " link set lo up",
      "ip -n " + a + " link set " + veth_a + " up",
      "ip -n " + b + " link set " + veth_b + " up",
      "ip -n " + a + " route add default dev " + veth_a,
      "ip -n " + b + " route add default dev " + veth_b,
  };
  for (const std::string& step : steps) {
    if (run(step) != 0) {
      remove();
      throw std::runtime_error("network namespace set-up failed at: " + step);
    }
  }
}

NetnsPair::~NetnsPair() { remove(); }

void NetnsPair::remove() {
  // Deleting a namespace also removes its end of the veth pair, and so the pair.
  for (const std::string& ns : {a, b}) kill_and_delete(ns);
}

void NetnsPair::remove_leftovers(const std::string& prefix) {
  std::istringstream list(output_of("ip netns list"));
  std::string line;
  while (std::getline(list, line)) {
    const std::string name = line.substr(0, line.find(' '));
    for (const char* side : {"-a-", "-b-"}) {
      const std::string stem = prefix + side;
      if (name.size() <= stem.size() || name.compare(0, stem.size(), stem) != 0) continue;
      const std::string digits = name.substr(stem.size());
      if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t owner = static_cast<pid_t>(std::atol(digits.c_str()));
      if (owner > 0 && owner != ::getpid() && ::kill(owner, 0) != 0) kill_and_delete(name);
    }
  }
}

std::string netns_unavailable_reason() {
  if (::geteuid() != 0) return "needs root to create its own network namespaces (ip netns add)";
  int status = 0;
  output_of("ip netns list", &status);
  if (status != 0) return "the ip tool with network namespace support is not available";
  // Root inside a container may still lack the right to make a namespace: try it
  // in a child, which exits at once, so this process keeps its own network.
  const pid_t child = ::fork();
  if (child < 0) return "cannot fork to try making a network namespace";
  if (child == 0) ::_exit(::unshare(CLONE_NEWNET) == 0 ? 0 : 1);
  int raw = 0;
  while (::waitpid(child, &raw, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(raw) || WEXITSTATUS(raw) != 0) return "not allowed to make a network namespace (unshare CLONE_NEWNET)";
  return {};
}

bool netns_required() {
  const char* value = std::getenv("MARROWFEN_REQUIRE_NAMESPACES");
  return value != nullptr && std::string(value) == "1";
}

}  // namespace marrowfen::testing
