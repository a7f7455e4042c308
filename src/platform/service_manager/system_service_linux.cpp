// The system service under systemd: a system unit `<name>.service`, asked and
// driven with systemctl, its secret sealed with systemd-creds (which the unit's
// LoadCredentialEncrypted= opens again when it starts the service).

#include "platform/service_manager/system_service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

extern char** environ;

namespace marrowfen::system_service {

namespace fs = std::filesystem;

namespace {

// Where the tools are looked for: the system's own directories, never the
// caller's PATH, since these commands run as root.
constexpr std::array<const char*, 4> TOOL_DIRECTORIES = {"/usr/bin", "/bin", "/usr/sbin", "/sbin"};
// The most of a tool's output that is kept.
constexpr std::size_t OUTPUT_LIMIT = std::size_t{1} << 20;
constexpr auto QUERY_TIMEOUT = std::chrono::seconds(30);
// A restart waits for the service to stop (its own stop time-out) and start.
constexpr auto CONTROL_TIMEOUT = std::chrono::seconds(180);

struct ToolResult {
  int status = -1;  // the exit status, or -1 when it did not exit by itself
  std::string out;
  std::string err;
};

fs::path find_tool(const std::string& tool) {
  for (const char* dir : TOOL_DIRECTORIES) {
    const fs::path path = fs::path(dir) / tool;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  throw ServiceError(tool + " was not found: the system service needs systemd (the package systemd).");
}

// A pipe whose both ends are closed on exec; the child gets its own end by dup2.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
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

// Writing to a tool that ended early must fail with EPIPE, not end this
// process: SIGPIPE is held back on this thread while it writes, and one that
// came meanwhile is taken off again.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_set, &_old);
    sigset_t pending;
    sigpending(&pending);
    _was_pending = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeHeld() {
    if (!_was_pending) {
      sigset_t pipe_set;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      const timespec none{0, 0};
      while (::sigtimedwait(&pipe_set, nullptr, &none) == SIGPIPE) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &_old, nullptr);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  sigset_t _old;
  bool _was_pending = false;
};

// Runs `tool` with `args`, `input` on its standard input, and collects its
// standard output and error; a tool still running after `timeout` is killed.
ToolResult run_tool(const std::string& tool, const std::vector<std::string>& args, const std::string& input,
                    std::chrono::milliseconds timeout) {
  const fs::path path = find_tool(tool);
  std::vector<std::string> words{path.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  Pipe in, out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw ServiceError(tool + " cannot be started: " + std::strerror(spawned));
  in.close_read();
  out.close_write();
  err.close_write();
  ::fcntl(in.write, F_SETFL, ::fcntl(in.write, F_GETFL) | O_NONBLOCK);
  if (input.empty()) in.close_write();

  ToolResult result;
  std::size_t written = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  {
    SigpipeHeld held;
    while (out.read >= 0 || err.read >= 0) {
      std::vector<pollfd> fds;
      if (in.write >= 0) fds.push_back({in.write, POLLOUT, 0});
      if (out.read >= 0) fds.push_back({out.read, POLLIN, 0});
      if (err.read >= 0) fds.push_back({err.read, POLLIN, 0});
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) break;
      for (const pollfd& fd : fds) {
        if (fd.revents == 0) continue;
        if (fd.fd == in.write) {
          const ssize_t n = ::write(in.write, input.data() + written, input.size() - written);
          if (n > 0) written += static_cast<std::size_t>(n);
          if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in.close_write();
          continue;
        }
        Pipe& from = fd.fd == out.read ? out : err;
        std::string& into = fd.fd == out.read ? result.out : result.err;
        char buffer[4096];
        const ssize_t n = ::read(from.read, buffer, sizeof buffer);
        if (n > 0) {
          if (into.size() < OUTPUT_LIMIT) into.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          from.close_read();
        }
      }
    }
    in.close_write();
  }
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) throw ServiceError(tool + " did not finish within " +
                                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
                                    " s");
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The tool's own first line of complaint, for a message.
std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  return line.empty() ? std::string("no message") : line;
}

// Runs the tool and insists on its success.
std::string checked(const std::string& tool, const std::vector<std::string>& args, const std::string& input,
                    std::chrono::milliseconds timeout, const std::string& doing) {
  ToolResult result = run_tool(tool, args, input, timeout);
  if (result.status != 0) throw ServiceError(doing + " failed: " + first_line(result.err));
  return std::move(result.out);
}

class SystemdService : public SystemService {
 public:
  explicit SystemdService(std::string name) : _unit(std::move(name) + ".service") {}

  UnitState state() override {
    const std::string shown =
        checked("systemctl", {"show", "--property=LoadState,ActiveState,SubState,UnitFileState", "--", _unit}, "",
                QUERY_TIMEOUT, "asking systemd about " + _unit);
    std::map<std::string, std::string> values;
    std::size_t at = 0;
    while (at < shown.size()) {
      const std::size_t end = std::min(shown.find('\n', at), shown.size());
      const std::string line = shown.substr(at, end - at);
      if (const auto eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
      at = end + 1;
    }
    UnitState state;
    state.known = values["LoadState"] == "loaded";
    state.enabled = values["UnitFileState"] == "enabled" || values["UnitFileState"] == "enabled-runtime";
    const std::string& active = values["ActiveState"];
    state.active = active == "active" || active == "activating" || active == "deactivating" || active == "reloading";
    state.description = active.empty() ? std::string("unknown") : active;
    if (!values["SubState"].empty()) state.description += " (" + values["SubState"] + ")";
    return state;
  }

  void restart_if_running() override {
    checked("systemctl", {"try-restart", "--", _unit}, "", CONTROL_TIMEOUT, "restarting " + _unit);
  }

  void stop_and_disable() override {
    if (!state().known) return;
    checked("systemctl", {"disable", "--now", "--", _unit}, "", CONTROL_TIMEOUT, "stopping and disabling " + _unit);
  }

  // The unit is the package's: enabling it is all there is to register.
  InstallReport install(const Registration&, bool start_now) override {
    if (!state().known) throw ServiceError(_unit + " is not installed (the Debian package installs it)");
    std::vector<std::string> args{"enable"};
    if (start_now) args.push_back("--now");
    args.insert(args.end(), {"--", _unit});
    checked("systemctl", args, "", CONTROL_TIMEOUT, "enabling " + _unit);
    return {};
  }

  void uninstall(const Registration&) override { stop_and_disable(); }

  std::string seal(const std::string& name, const std::string& secret) override {
    return checked("systemd-creds", {"encrypt", "--name=" + name, "--with-key=auto", "-", "-"}, secret,
                   QUERY_TIMEOUT, "encrypting the credential with systemd-creds");
  }

  std::string unseal(const std::string& name, const std::string& sealed) override {
    return checked("systemd-creds", {"decrypt", "--name=" + name, "-", "-"}, sealed, QUERY_TIMEOUT,
                   "decrypting the credential with systemd-creds");
  }

 private:
  std::string _unit;
};

}  // namespace

Locations locations(const std::string& name, const std::string&) {
  Locations places;
  places.config_dir = fs::path("/etc") / name;
  places.credential_name = name + ".token";
  places.credential_file = fs::path("/etc/credstore.encrypted") / places.credential_name;
  places.state_dir = fs::path("/var/lib") / name;
  places.runtime_dir = fs::path("/run") / name;
  return places;
}

// systemd makes the state and runtime directories; the administrator's
// commands make the configuration's.
void prepare_locations(const std::string&, const Locations&) {}

Advice advice(const std::string& name, const std::string& program, const std::string&) {
  Advice words;
  words.unit = name + ".service";
  words.as_administrator = "run this command as root (sudo " + program + " service ...)";
  words.enrol = "sudo " + program + " service pair or service login";
  words.enable = "systemctl enable --now " + name;
  words.start = "systemctl start " + name;
  words.installed_by = "the Debian package installs it";
  words.installs_unit = "the Debian package installs " + name + ".service";
  words.log = "journalctl -u " + name;
  words.only_by_manager =
      "The service manager handed over no credentials ($CREDENTIALS_DIRECTORY is not set): the system service runs "
      "only as its service manager starts it (systemctl start " + name + ").";
  return words;
}

bool is_administrator() { return ::geteuid() == 0; }

std::shared_ptr<SystemService> make_system_service(const std::string& name) {
  return std::make_shared<SystemdService>(name);
}

}  // namespace marrowfen::system_service
