#include "support/netns.h"

#include "support/shell.h"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace marrowfen::testing {

namespace {

// Runs a shell command with its output discarded; its exit status, or -1.
int run(const std::string& command) {
  const int raw = std::system((command + " >/dev/null 2>&1").c_str());
  return raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// The standard output of a shell command (its errors discarded).
std::string output_of(const std::string& command, int* status = nullptr) {
  try {
    return shell_output(command + " 2>/dev/null", status);
  } catch (const std::runtime_error&) {
    if (status) *status = -1;
    return {};
  }
}

// A call of a function of the scripts' namespace library (scripts/lib/netns.sh),
// which holds the commands, as a shell command whose errors join its output.
// The arguments are names and addresses of this file's making: no quoting needed.
std::string library_call(const std::string& call) {
  return "bash -c 'source \"" MARROWFEN_SOURCE_DIR "/scripts/lib/netns.sh\" && " + call + " 2>&1'";
}

}  // namespace

NetnsPair::NetnsPair(const NetnsPairOptions& options) {
  const std::string id = std::to_string(::getpid());
  a = options.prefix + "-a-" + id;
  b = options.prefix + "-b-" + id;
  a_ip = options.subnet + ".1";
  b_ip = options.subnet + ".2";
  remove_leftovers(options.prefix);
  const std::string call = "netns_pair " + a + " " + b + " " + options.veth_a + id + " " + options.veth_b + id + " " +
                           a_ip + "/24 " + b_ip + "/24";
  int status = 0;
  const std::string said = output_of(library_call(call), &status);
  if (status != 0) {
    remove();
    throw std::runtime_error("network namespace set-up failed at: " + call + (said.empty() ? "" : ": " + said));
  }
}

NetnsPair::~NetnsPair() { remove(); }

void NetnsPair::remove() {
  // Deleting a namespace also removes its end of the veth pair, and so the pair.
  run(library_call("netns_cleanup " + a + " " + b));
}

void NetnsPair::remove_leftovers(const std::string& prefix) {
  // The library spares a namespace whose process still runs, this one included.
  run(library_call("netns_sweep " + prefix + "-a- " + prefix + "-b-"));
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
