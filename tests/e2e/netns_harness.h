#pragma once
// Running the real program in a private network for end-to-end tests: programs
// started inside a namespace (start_in), the program under test and how it is
// started (ProgramLauncher), and small shell and file helpers. The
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
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "platform/vault/vault.h"
#include "support/child_process.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/shell.h"
#include "support/test_support.h"

namespace marrowfen::e2e {

namespace fs = std::filesystem;

// Runs a shell command, its errors discarded; its standard output, and its
// status through `status`.
inline std::string shell(const std::string& command, int* status = nullptr) {
  return ::marrowfen::testing::shell_output(command + " 2>/dev/null", status);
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

// curl with `arguments` (the URL among them) inside `netns`, 20 s at most: the
// service simulator's operator API and the agents' API as a test asks them.
// Its standard output.
inline std::string curl_in(const std::string& netns, const std::string& arguments) {
  return shell("ip netns exec " + netns + " curl -sS --max-time 20 " + arguments);
}

// The service simulator in `netns`, listening on a port of its own that it
// writes to <dir>/service.port, with `extra` arguments; `url` is its address
// once it listens.
inline void start_service_sim(const std::string& netns, const fs::path& dir, std::unique_ptr<Child>& service,
                              std::string& url, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{MARROWFEN_SERVICE_SIM, "--port", "0", "--port-file", (dir / "service.port").string()};
  args.insert(args.end(), extra.begin(), extra.end());
  service = start_in(netns, args, {}, dir, "service");
  ASSERT_TRUE(eventually([&] { return !read_text(dir / "service.port").empty(); }, 10))
      << "service simulator did not start: " << service->err();
  url = "http://127.0.0.1:" + std::to_string(std::stoi(read_text(dir / "service.port")));
}

// The text a program wrote, with Linux line ends: the Windows program ends its
// lines with CR LF.
inline std::string lf_lines(std::string text) {
  for (size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos;) text.erase(at, 1);
  return text;
}

// The service name of the program's entries in the system vault.
inline constexpr const char* VAULT_SERVICE = "Marrowfen Printer Connect";

// The program under test and how it is started, so that the same cases run
// against the Linux program and against the Windows one under Wine.
//
// MARROWFEN_E2E_LAUNCHER, when set, is the command line (words split at
// blanks) that starts the program, before its own arguments; otherwise the
// Linux program given to the constructor runs directly. A command line whose
// first word is a Wine loader (a name starting with "wine"), for example
//   MARROWFEN_E2E_LAUNCHER="/usr/lib/wine/wine64 build/windows/src/marrowfen-connect.exe"
// runs the Windows program in a Wine prefix of the test's own. The prefix is
// booted inside the agent's namespace, because Wine's sockets are made by the
// prefix's wineserver, which must therefore live there; every Windows program
// runs there too. Ctrl-C is SIGINT to the program's process, as on Linux: the
// loader execs the Windows process in place, and Wine turns the signal into the
// console's Ctrl-C event. The token is in that prefix's Credential Manager, read
// back with the credential probe (MARROWFEN_E2E_CREDENTIAL_PROBE, by default
// tests/e2e/credential-probe.exe of the program's build tree).
class ProgramLauncher {
 public:
  explicit ProgramLauncher(const std::string& linux_program) {
    const char* launcher = std::getenv("MARROWFEN_E2E_LAUNCHER");
    std::istringstream words(launcher && *launcher ? launcher : linux_program);
    for (std::string word; words >> word;) _words.push_back(word);
    if (_words.empty()) throw std::runtime_error("MARROWFEN_E2E_LAUNCHER names no program");
    _wine = fs::path(_words.front()).filename().string().rfind("wine", 0) == 0;
    if (!_wine) return;
    if (_words.size() < 2) throw std::runtime_error("MARROWFEN_E2E_LAUNCHER names a Wine loader but no program");
    const fs::path server = fs::path(_words.front()).parent_path() / "wineserver";
    _wineserver = fs::exists(server) ? server.string() : "wineserver";
    const char* probe = std::getenv("MARROWFEN_E2E_CREDENTIAL_PROBE");
    const fs::path build_tree = fs::path(_words[1]).parent_path().parent_path();
    _probe = probe && *probe ? fs::path(probe) : build_tree / "tests" / "e2e" / "credential-probe.exe";
  }

  ~ProgramLauncher() { end_wine(); }
  ProgramLauncher(const ProgramLauncher&) = delete;
  ProgramLauncher& operator=(const ProgramLauncher&) = delete;

  bool under_wine() const { return _wine; }

  // Once the network exists: the programs run in the namespace `netns`; under
  // Wine in a prefix in `dir`, booted when the program first runs.
  void prepare(const std::string& netns, const fs::path& dir) {
    _netns = netns;
    if (_wine) _prefix = dir / "wine-prefix";
  }

  // The command line that starts the program with `args` (under Wine, once
  // the prefix is ready). Throws std::runtime_error when the prefix cannot be made.
  std::vector<std::string> command(const std::vector<std::string>& args) {
    if (_wine && !_booted) boot();
    std::vector<std::string> line = _words;
    line.insert(line.end(), args.begin(), args.end());
    return line;
  }

  // The program's environment, over the test's own: its configuration
  // directory `config` and, under Wine, the prefix.
  std::map<std::string, std::string> env(const fs::path& config) const {
    std::map<std::string, std::string> values = {{"MARROWFEN_CONNECT_CONFIG_DIR", native_path(config)}};
    if (_wine) values.merge(wine_env());
    return values;
  }

  // A path of this machine as the program names it: under Wine on drive Z:,
  // which is the machine's root.
  std::string native_path(const fs::path& path) const {
    if (!_wine) return path.string();
    std::string text = "Z:" + fs::absolute(path).string();
    for (char& c : text) {
      if (c == '/') c = '\\';
    }
    return text;
  }

  // The token the system vault keeps for the agent that `config_dir`'s
  // config.json names (the Credential Manager of the prefix under Wine), or
  // none when there is no such entry.
  std::optional<std::string> stored_token(const fs::path& config_dir) const {
    const Json config = json::loads(read_text(config_dir / "config.json"));
    const std::string account = config["server_url"].get<std::string>() + "|" + config["agent_id"].get<std::string>();
    if (!_wine) return vault::make_system_vault()->fetch(VAULT_SERVICE, account);
    const auto probe =
        run(in_prefix({_probe.string(), std::string(VAULT_SERVICE) + "/" + account}), std::chrono::seconds(60));
    if (probe.exit_status == 1) return std::nullopt;
    if (probe.exit_status != 0) throw std::runtime_error("credential probe failed: " + probe.stderr_text);
    std::string token = lf_lines(probe.stdout_text);
    if (!token.empty() && token.back() == '\n') token.pop_back();
    return token;
  }

  // Ends what still runs in the prefix and waits for its wineserver; safe to repeat.
  void end_wine() {
    if (!_booted) return;
    _booted = false;
    end_prefix_server();
  }

 private:
  // A fresh prefix. Now and then, on a loaded machine, Wine's first start of a
  // prefix fails at once ("could not load kernel32.dll, status c0000135")
  // with nothing of the test's run yet; such a prefix is ended, made again
  // from nothing and booted once more. A second failure is the test's.
  void boot() {
    _booted = true;
    std::string failures;
    for (int attempt = 1; attempt <= 2; ++attempt) {
      fs::create_directories(_prefix / "tmp");
      const auto booted = run(in_prefix({"wineboot", "-i"}), std::chrono::seconds(120));
      if (booted.exit_status == 0) return;
      failures += "\n  attempt " + std::to_string(attempt) + ": " + booted.stderr_text;
      end_prefix_server();
      std::error_code ignored;
      fs::remove_all(_prefix, ignored);
    }
    throw std::runtime_error("wineboot failed in " + _prefix.string() + ":" + failures);
  }

  void end_prefix_server() {
    for (const char* how : {"-k", "-w"}) {
      try {
        run(with_wine_env({_wineserver, how}), std::chrono::seconds(30));
      } catch (const std::exception&) {
      }
    }
  }

  // The prefix; a temporary directory of its own, where its wineserver keeps
  // its socket (otherwise left behind in /tmp); Wine's own messages off; and
  // neither Mono nor Gecko, which wineboot would otherwise offer to install.
  std::map<std::string, std::string> wine_env() const {
    return {{"WINEPREFIX", _prefix.string()},
            {"TMPDIR", (_prefix / "tmp").string()},
            {"WINEDEBUG", "-all"},
            {"WINEDLLOVERRIDES", "mscoree,mshtml="}};
  }

  // `args` run with the prefix's environment.
  std::vector<std::string> with_wine_env(const std::vector<std::string>& args) const {
    std::vector<std::string> line = {"env"};
    for (const auto& [name, value] : wine_env()) line.push_back(name + "=" + value);
    line.insert(line.end(), args.begin(), args.end());
    return line;
  }

  // A Windows program run by the loader in the prefix, inside the namespace.
  std::vector<std::string> in_prefix(const std::vector<std::string>& args) const {
    std::vector<std::string> line = {"ip", "netns", "exec", _netns, _words.front()};
    line.insert(line.end(), args.begin(), args.end());
    return with_wine_env(line);
  }

  static ::marrowfen::testing::ProcessResult run(std::vector<std::string> args, std::chrono::milliseconds timeout) {
    ::marrowfen::testing::ProcessOptions options;
    options.args = std::move(args);
    options.timeout = timeout;
    return ::marrowfen::testing::run_process(options);
  }

  std::vector<std::string> _words;
  bool _wine = false, _booted = false;
  std::string _wineserver, _netns;
  fs::path _probe, _prefix;
};

// The agent's side of the network (A: the agent and the service simulator on its
// loopback) and the printers' side (B: printer simulators), on 10.77.N.0/24 with
// N from the process id, so parallel runs differ.
inline ::marrowfen::testing::NetnsPairOptions network_options() {
  const std::string subnet = "10.77." + std::to_string(1 + ::getpid() % 250);
  return {.prefix = "mfe2e", .subnet = subnet, .veth_a = "mfa", .veth_b = "mfp"};
}

}  // namespace marrowfen::e2e
