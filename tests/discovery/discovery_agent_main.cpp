// Test program: runs the real PrinterDiscovery with its real network settings
// until it has heard of a printer (or the time-out passes), then prints each
// printer's API form as one JSON line. Run only inside a network namespace of a
// test's own.
//   discovery-test-agent [SECONDS]

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "discovery/printer_discovery.h"
#include "marrowfen/version.h"
#include "platform/log/logging.h"

int main(int argc, char** argv) {
  using namespace marrowfen;
  const double seconds = argc > 1 ? std::stod(argv[1]) : 20.0;
  auto& logger = log::get_logger(log::DISCOVERY_LOGGER_NAME);
  logger.set_level(log::DEBUG);
  auto handler = std::make_shared<log::StreamHandler>(stderr);
  handler->set_formatter(std::make_shared<log::Formatter>("%(levelname)s %(message)s"));
  logger.add_handler(handler);

  discovery::PrinterDiscovery discovery;
  discovery.start();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<discovery::Printer> printers;
  while (printers.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    printers = discovery.printers();
  }
  discovery.stop();
  for (const auto& printer : printers) std::printf("%s\n", json::dumps(printer.api_dict()).c_str());
  return printers.empty() ? 1 : 0;
}
