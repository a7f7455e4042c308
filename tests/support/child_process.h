#pragma once
// A program running in the background of a test: its standard output and error
// go to files, it can run inside a network namespace, and it is ended (SIGTERM
// to its process group, SIGKILL after three seconds) when the object goes, also
// after a failed check.
//
//   testing::ChildProcess sim({PRINTER_SIM_PATH, "--http-port", "0"}, dir / "sim.log");
//   std::string out = sim.wait_for("http listening on ");
//
// Programs run to their end in the foreground: support/process.h (run_process).

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace marrowfen::testing {

struct ChildOptions {
  // The program (a path, or a name looked up in PATH) and its arguments.
  std::vector<std::string> args;
  // Set in the child's environment, over the test's own.
  std::map<std::string, std::string> env = {};
  // Runs the program inside this network namespace (`ip netns exec`; root only).
  std::optional<std::string> netns = std::nullopt;
  std::filesystem::path stdout_path;
  // Standard error goes here; with standard output when none.
  std::optional<std::filesystem::path> stderr_path = std::nullopt;
};

class ChildProcess {
 public:
  explicit ChildProcess(ChildOptions options);
  // Standard output and error both to `output`.
  ChildProcess(std::vector<std::string> args, std::filesystem::path output);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return _pid > 0; }
  pid_t pid() const { return _pid; }
  // What the program wrote so far to its standard output, and to its standard error.
  std::string out() const;
  std::string err() const;
  // Waits until the standard output holds `text`; returns the output.
  std::string wait_for(const std::string& text, double seconds = 10.0) const;

  void signal(int number);
  // Whether the program has ended (reaping it).
  bool poll();
  // Waits for the end; the exit status, or -1 (ended by a signal, or still
  // running after `seconds`).
  int wait(double seconds);
  // Ends the program's process group: SIGTERM, and SIGKILL when that does not do.
  void kill();

 private:
  ChildOptions _options;
  pid_t _pid = -1;
  bool _exited = false;
  int _status = -1;
};

}  // namespace marrowfen::testing
