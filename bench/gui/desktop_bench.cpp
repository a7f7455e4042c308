// desktop_bench: the desktop's start-up time and its memory while idling.
//
//   desktop_bench [--runs N] [--idle SECONDS]
//
// Start-up: the benchmark starts itself N times as a child that builds the
// window exactly as the program does (no stored configuration: the sign-in
// page) and reports once the window is shown and exposed; the time runs from
// just before the child is spawned to that report. Idle: one child signs in to
// the service simulator (run by the parent on loopback), opens on the connected
// page with its agent running and its discovery pointed at a loopback printer
// service that announces five printers, idles for the given time, and reports
// its peak resident set size. Everything stays on 127.0.0.1. The Qt platform is
// QT_QPA_PLATFORM, offscreen when unset.
//
// Aims: under 400 ms to the window, under 90 MB peak RSS.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QPlainTextEdit>
#include <QTimer>
#include <QWindow>

#include "auth/sign_in.h"
#include "gui/agent_session.h"
#include "gui/connected_page.h"
#include "gui/main_window.h"
#include "platform/udp/udp_socket.h"
#include "platform/vault/memory_vault.h"
#include "service_sim.h"

extern char** environ;

namespace {

using namespace marrowfen;
using Clock = std::chrono::steady_clock;

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Reports one line on the pipe and ends the process at once.
[[noreturn]] void report_and_exit(int fd, const std::string& line) {
  std::string text = line + "\n";
  (void)!write(fd, text.data(), text.size());
  std::_Exit(0);
}

// Child: build the window as launch() does, report when it is exposed.
int child_startup(int argc, char** argv, int fd) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Marrowfen Connect");
  QApplication::setQuitOnLastWindowClosed(false);
  gui::MarrowfenConnectWindow window;
  window.show();
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (window.windowHandle() && window.windowHandle()->isExposed()) report_and_exit(fd, "shown");
  });
  poll.start(1);
  return QApplication::exec();
}

// Child: sign in, open connected, idle, report the peak RSS.
int child_idle(int argc, char** argv, int fd, const std::string& server, int printer_port, double seconds) {
  vault::set_default_vault(std::make_shared<vault::MemoryVault>());
  auth::login_with_password({server, "demo@marrowfen.example", "marrowfen-demo", "", "", nullptr});
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  gui::WindowOptions options;
  options.server_url = server;
  options.make_discovery = [printer_port] {
    discovery::DiscoveryNetwork network;
    network.broadcast_address = "127.0.0.1";
    network.discovery_port = printer_port;
    network.listen_address = "127.0.0.1";
    return std::make_shared<discovery::PrinterDiscovery>(discovery::DEFAULT_STALE_SECONDS, network);
  };
  gui::MarrowfenConnectWindow window(options);
  window.show();
  QTimer::singleShot(int(seconds * 1000), [&] {
    std::size_t printers = window.session()->printers().size();
    report_and_exit(fd, std::to_string(peak_rss_kib()) + " " + std::to_string(printers) + " " +
                            std::to_string(window.connected_page()->activity()->blockCount()));
  });
  return QApplication::exec();
}

// Parent: spawns this program with `args`, returns the child's line and the
// time from spawning to that line.
std::pair<std::string, double> run_child(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> full = {"/proc/self/exe", "--report-fd", std::to_string(fds[1])};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : full) argv.push_back(arg.data());
  argv.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("spawn");
  close(fds[1]);
  std::string line;
  char ch = 0;
  while (read(fds[0], &ch, 1) == 1 && ch != '\n') line += ch;
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {line, ms};
}

// Five printers at one loopback endpoint.
class FivePrinters {
 public:
  FivePrinters() {
    _socket.bind("127.0.0.1", 0);
    _socket.set_receive_timeout(0.1);
    _thread = std::thread([this] {
      std::string answer = R"({"type": "marrowfen_printer_discovery_response_v1", "ip": "127.0.0.1", "port": 9100,
        "printers": [{"printer_name": "Dock 1", "default_page_size": "4x6"}, {"printer_name": "Dock 2"},
                     {"printer_name": "Dock 3"}, {"printer_name": "Dock 4"}, {"printer_name": "Dock 5"}]})";
      while (!_stop) {
        auto datagram = _socket.receive();
        if (!datagram) continue;
        auto request = Json::parse(datagram->data, nullptr, false);
        if (request.is_object() && request.value("type", "") == "marrowfen_printer_discovery_request_v1")
          _socket.send_to(answer, "127.0.0.1", request.value("response_port", 0));
      }
    });
  }
  ~FivePrinters() {
    _stop = true;
    _thread.join();
  }
  int port() const { return _socket.local_port(); }

 private:
  udp::UdpSocket _socket;
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--report-fd") == 0) {
    int fd = std::atoi(argv[2]);
    std::string mode = argv[3];
    if (mode == "--child-startup") return child_startup(argc, argv, fd);
    if (mode == "--child-idle" && argc >= 7) return child_idle(argc, argv, fd, argv[4], std::atoi(argv[5]), std::atof(argv[6]));
    return 2;
  }

  int runs = 7;
  double idle_seconds = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--idle") == 0) idle_seconds = std::atof(argv[i + 1]);
  }
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  std::filesystem::path config_dir = std::filesystem::temp_directory_path() / ("desktop-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(config_dir);
  setenv("MARROWFEN_CONNECT_CONFIG_DIR", config_dir.c_str(), 1);

  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto [line, ms] = run_child({"--child-startup"});
    if (line != "shown") {
      std::fprintf(stderr, "start-up run %d did not report the window\n", i);
      return 1;
    }
    times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  std::printf("start to window shown (%s, %d runs): median %.0f ms, min %.0f ms, max %.0f ms  (aim < 400 ms)\n",
              std::getenv("QT_QPA_PLATFORM"), runs, times[times.size() / 2], times.front(), times.back());
  std::fflush(stdout);

  sim::SimOptions sim_options = sim::demo_options();
  sim_options.port = 0;
  sim_options.log_requests = false;
  sim::ServiceSim service(sim_options);
  service.start();
  FivePrinters printers;
  auto [line, ms] = run_child({"--child-idle", service.url(), std::to_string(printers.port()),
                               std::to_string(idle_seconds)});
  long rss = 0, found = 0, lines = 0;
  if (std::sscanf(line.c_str(), "%ld %ld %ld", &rss, &found, &lines) != 3) {
    std::fprintf(stderr, "idle run reported nothing\n");
    return 1;
  }
  std::printf("peak RSS idling connected %.0f s with %ld printers: %.1f MB  (aim < 90 MB; %ld activity lines)\n",
              idle_seconds, found, rss / 1024.0, lines);
  service.stop();
  std::filesystem::remove_all(config_dir);
  return 0;
}
