#include "support/process.h"

#include "support/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace marrowfen::testing {

namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

void check(int error, const char* what) {
  if (error != 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(error));
}

}  // namespace

std::vector<std::string> child_environment(const EnvironmentChanges& changes, bool clear) {
  std::map<std::string, std::string> values;
  if (!clear) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const auto eq = text.find('=');
      if (eq != std::string::npos) values[text.substr(0, eq)] = text.substr(eq + 1);
    }
  }
  for (const auto& [name, value] : changes) {
    if (value) values[name] = *value;
    else values.erase(name);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : values) out.push_back(name + "=" + value);
  return out;
}

int spawn_in_own_group(const SpawnRequest& request, pid_t& pid) {
  if (request.args.empty()) return EINVAL;
  std::vector<std::string> args = request.args;
  std::vector<std::string> env = request.env;
  std::vector<char*> argv, envp;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (const int error = posix_spawn_file_actions_init(&actions)) return error;
  posix_spawnattr_t attributes;
  if (const int error = posix_spawnattr_init(&attributes)) {
    posix_spawn_file_actions_destroy(&actions);
    return error;
  }
  short flags = POSIX_SPAWN_SETPGROUP;
  int error = request.streams ? request.streams(actions) : 0;
  if (!error) error = posix_spawnattr_setpgroup(&attributes, 0);
  if (!error && request.default_signals) {
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGHUP);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigemptyset(&empty);
    error = posix_spawnattr_setsigdefault(&attributes, &defaults);
    if (!error) error = posix_spawnattr_setsigmask(&attributes, &empty);
    flags |= POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  }
  if (!error) error = posix_spawnattr_setflags(&attributes, flags);
  if (!error) error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return error;
}

ProcessResult run_process(const ProcessOptions& options) {
  if (options.args.empty()) throw std::runtime_error("run_process: no program given");
  // Writing to a child that has already ended must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);

  Pipe in, out, err;
  pid_t pid = -1;
  SpawnRequest request{.args = options.args,
                       .env = child_environment(options.env, options.clear_env),
                       .streams = [&](posix_spawn_file_actions_t& actions) {
                         int error = posix_spawn_file_actions_adddup2(&actions, in.read, 0);
                         if (!error) error = posix_spawn_file_actions_adddup2(&actions, out.write, 1);
                         if (!error) error = posix_spawn_file_actions_adddup2(&actions, err.write, 2);
                         if (!error && options.working_dir)
                           error = posix_spawn_file_actions_addchdir_np(&actions, options.working_dir->c_str());
                         return error;
                       },
                       .default_signals = true};
  check(spawn_in_own_group(request, pid), ("cannot start " + options.args[0]).c_str());

  in.close_read();
  out.close_write();
  err.close_write();
  const std::string input = options.stdin_text.value_or("");
  std::size_t written = 0;
  if (input.empty()) in.close_write();
  else ::fcntl(in.write, F_SETFL, O_NONBLOCK);

  ProcessResult result;
  const auto start = Clock::now();
  const auto deadline = start + options.timeout;
  auto remaining_ms = [](Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    return static_cast<int>(left < 0 ? 0 : left);
  };
  auto interrupt = [&] {
    if (result.interrupt_sent) return;
    result.interrupt_sent = true;
    ::kill(-pid, SIGINT);
  };

  while (out.read >= 0 || err.read >= 0) {
    if (Clock::now() >= deadline) break;
    if (options.interrupt_after && Clock::now() >= start + *options.interrupt_after) interrupt();
    pollfd fds[3];
    int count = 0;
    if (out.read >= 0) fds[count++] = {out.read, POLLIN, 0};
    if (err.read >= 0) fds[count++] = {err.read, POLLIN, 0};
    if (in.write >= 0) fds[count++] = {in.write, POLLOUT, 0};
    int wait_ms = remaining_ms(deadline);
    if (options.interrupt_after && !result.interrupt_sent)
      wait_ms = std::min(wait_ms, remaining_ms(start + *options.interrupt_after));
    if (::poll(fds, static_cast<nfds_t>(count), wait_ms) < 0 && errno != EINTR) break;
    for (int i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in.write) {
        const ssize_t n = ::write(in.write, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EINTR) in.close_write();
        if (written == input.size()) in.close_write();
        continue;
      }
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      const bool is_out = fds[i].fd == out.read;
      if (n <= 0) {
        is_out ? out.close_read() : err.close_read();
        continue;
      }
      (is_out ? result.stdout_text : result.stderr_text).append(buffer, static_cast<std::size_t>(n));
      if (!is_out && options.interrupt_when_stderr_contains &&
          result.stderr_text.find(*options.interrupt_when_stderr_contains) != std::string::npos)
        interrupt();
    }
  }
  in.close_write();

  int status = 0;
  while (true) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
    if (Clock::now() >= deadline && !result.timed_out) {
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
    if (options.interrupt_after && Clock::now() >= start + *options.interrupt_after) interrupt();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  return result;
}

}  // namespace marrowfen::testing
