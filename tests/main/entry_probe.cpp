// A stand-in program for black-box tests of the entry point: the real entry
// with command handlers whose behaviour the test chooses through the variable
// PROBE_MODE, so that stop signals, failures and the parsed options can be
// watched from outside.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "main/command_line.h"
#include "main/commands.h"
#include "main/service_commands.h"
#include "marrowfen/version.h"
#include "platform/log/logging.h"

namespace marrowfen::cli {

namespace {

std::string mode() {
  const char* value = std::getenv("PROBE_MODE");
  return value ? value : "";
}

std::string show(const std::optional<std::string>& value) { return value ? "'" + *value + "'" : "none"; }

void echo(const Options& o) {
  std::printf("verbose=%d command=%s server=%s email=%s name=%s warehouse_id=%s code=%s\n", o.verbose ? 1 : 0,
              show(o.command).c_str(), show(o.server).c_str(), show(o.email).c_str(), show(o.name).c_str(),
              show(o.warehouse_id).c_str(), show(o.code).c_str());
}

// Listens as a run does until the command's stop comes, then logs the stop.
void wait_for_stop(log::Logger& logger, const StopToken& stop) {
  log::get_logger(log::DISCOVERY_LOGGER_NAME).info("Listening for printer discovery responses on UDP %s.", 46001);
  while (!stop.wait(0.01)) {
  }
  logger.info("Stopping Marrowfen Connect.");
}

void handle(const Options& options) {
  log::Logger& logger = log::get_logger(log::LOGGER_NAME);
  const std::string m = mode();
  if (m == "throw") throw std::runtime_error("Marrowfen Connect is not signed in.");
  if (m == "throw-other") throw 42;
  if (m == "throw-outside") {
    // Words of a printer and of the service, as a hostile one would send them.
    logger.info("Discovered local printer %s at %s.", "Bay\x1b]0;owned\x07\nINFO marrowfen_connect: forged",
                "http://admin:pw@10.0.0.7:8100");
    throw std::runtime_error("Printer said \x1b[2J\r\nforged; see https://u:pw@s3.example/l.pdf?X-Amz-Signature=f");
  }
  if (m == "wait" || m == "wait-return") {
    logger.debug("Heartbeat sent; %d local printer(s) available.", 0);
    wait_for_stop(logger, options.stop);
    if (m == "wait") throw Stopped{};  // as a transfer the stop cut short
    return;
  }
  if (m == "stuck") {
    wait_for_stop(logger, options.stop);
    // A clean-up that never ends once the first interrupt came.
    for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  echo(options);
}

int launch(int, char**) {
  std::puts("desktop started");
  return 3;
}

}  // namespace

void account_login(const Options& options) { handle(options); }
void pair(const Options& options) { handle(options); }
void run(const Options& options) { handle(options); }
// A report whose checks did not all pass ends with its own status, without an
// error line.
int status(const Options& options) {
  if (mode() == "checks-failed") {
    std::puts("FAILED   service");
    return 1;
  }
  handle(options);
  return 0;
}
void service_install(const Options& options) { handle(options); }
void service_uninstall(const Options& options) { handle(options); }
void service_pair(const Options& options) { handle(options); }
void service_login(const Options& options) { handle(options); }
int service_status(const Options& options) {
  handle(options);
  return 0;
}
void service_remove(const Options& options) { handle(options); }
void service_run(const Options& options) { handle(options); }
int test_label(const Options& options) {
  handle(options);
  return 0;
}

}  // namespace marrowfen::cli

int main(int argc, char** argv) {
  if (marrowfen::cli::mode() == "desktop") marrowfen::cli::set_launch_function(&marrowfen::cli::launch);
  return marrowfen::cli::main_entry(argc, argv);
}
