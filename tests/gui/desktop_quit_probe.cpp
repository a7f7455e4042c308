// The desktop as the program ends it (launch, then end_desktop_process), quit
// from the tray while its agent thread waits in a long poll. Signed in to a
// service simulator of its own whose next-job request holds for 30 s, with an
// in-memory vault and discovery on loopback. Arguments: milliseconds to wait,
// once the long poll has begun, before choosing Quit, or "stay", to run until
// ended from outside (a second start of the desktop ends by itself), or "job",
// to run until ended from outside with a job queued for a printer that takes
// the PDF and never answers (it writes "printer holds the job" on standard
// output once it has the PDF, and the job's state at the service once the
// desktop has quit); and the agent's wait for discovery's first answers before
// its first poll, in seconds (the program's own 3 s when not given; without a
// job nothing answers discovery, so the whole wait passes before the poll).

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <QApplication>
#include <QTimer>

#include "auth/sign_in.h"
#include "gui/launch.h"
#include "gui/main_window.h"
#include "service_sim.h"
#include "support/discovery_responder.h"
#include "support/loopback_server.h"
#include "support/vault_support.h"

using namespace marrowfen;

int main(int argc, char** argv) {
  const bool job = argc > 1 && std::string(argv[1]) == "job";
  const bool stay = job || (argc > 1 && std::string(argv[1]) == "stay");
  const int quit_delay_ms = argc > 1 && !stay ? std::atoi(argv[1]) : 0;
  const double discovery_start_wait = argc > 2 ? std::atof(argv[2]) : client::DISCOVERY_START_WAIT;
  qputenv("QT_QPA_PLATFORM", "offscreen");

  marrowfen::testing::ScopedMemoryVault vault;
  sim::SimOptions sim_options = sim::demo_options();
  sim_options.port = 0;
  sim_options.log_requests = false;
  sim_options.hold_seconds = 30.0;
  // Owned by the heap and never destroyed: the simulator outlives the window.
  auto* service = new sim::ServiceSim(sim_options);
  service->start();
  auth::login_with_password({service->url(), "demo@marrowfen.example", "marrowfen-demo", "", "", nullptr});

  // Owned by the heap and never destroyed: the process ends with them holding.
  marrowfen::testing::LoopbackServer* printer = nullptr;
  marrowfen::testing::DiscoveryResponder* answers = nullptr;
  if (job) {
    printer = new marrowfen::testing::LoopbackServer([](httplib::Server& server) {
      server.Post("/print", [](const httplib::Request&, httplib::Response&) {
        std::puts("printer holds the job");
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::minutes(2));
      });
    });
    answers = new marrowfen::testing::DiscoveryResponder(
        Json{{"type", "marrowfen_printer_discovery_response_v1"}, {"ip", "127.0.0.1"}, {"port", printer->port()},
             {"printer_name", "Held"}}
            .dump());
    service->enqueue_job("%PDF-1.4 label", {{"warehouse_id", "1"}});
  }

  gui::WindowOptions options;
  options.server_url = service->url();
  options.agent_interval = 0.2;
  options.agent_discovery_start_wait = discovery_start_wait;
  options.make_discovery = [answers] {
    discovery::DiscoveryNetwork network;
    network.broadcast_address = "127.0.0.1";
    network.discovery_port = answers ? answers->port() : 9;  // 9, discard: nothing answers
    network.listen_address = "127.0.0.1";
    return std::make_shared<discovery::PrinterDiscovery>(discovery::DEFAULT_STALE_SECONDS, network);
  };

  static int app_argc = 1;
  QApplication app(app_argc, argv);
  auto* poll = new QTimer(&app);
  QObject::connect(poll, &QTimer::timeout, [poll, service, quit_delay_ms] {
    // The simulator records a request only once it has answered it: the held
    // long poll is seen through its count of waiting polls.
    if (service->waiting_polls() == 0) return;
    poll->stop();
    QTimer::singleShot(quit_delay_ms, [] {
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* window = qobject_cast<gui::MarrowfenConnectWindow*>(widget)) window->quit_application();
      }
    });
  });
  if (!stay) poll->start(10);

  gui::launch(1, argv, std::move(options));
  if (job) {
    std::printf("job state at the service: %s\n", service->jobs()[0].value("state", "").c_str());
  }
  gui::end_desktop_process(0);
}
