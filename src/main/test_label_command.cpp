// The `test-label` command: status 0 when the printer took the label, 1 when it
// refused it or its answer did not come.

#include "main/test_label_command.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "client/test_label.h"
#include "main/commands.h"
#include "platform/sync/clock.h"
#include "platform/text/display.h"
#include "platform/text/text.h"

namespace marrowfen::cli {

namespace {

using Clock = std::chrono::steady_clock;

// How often the round looks at the printers heard.
constexpr double POLL_STEP = 0.05;

std::string shown(const std::string& text) { return text::escape_control_characters(text); }

std::string seconds_text(double seconds) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", seconds);
  return buffer;
}

Clock::time_point after(Clock::time_point start, double seconds) {
  return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::string listed(const std::vector<discovery::Printer>& printers) {
  std::string out;
  for (const auto& printer : printers) {
    out += (out.empty() ? "" : "; ") + shown(printer.name) + " at " + shown(printer.endpoint);
  }
  return out;
}

}  // namespace

std::vector<discovery::Printer> printers_named(const std::vector<discovery::Printer>& heard, const std::string& wanted) {
  for (auto same : {+[](const discovery::Printer& p, const std::string& w) { return p.external_key == w; },
                    +[](const discovery::Printer& p, const std::string& w) { return p.name == w; },
                    +[](const discovery::Printer& p, const std::string& w) {
                      return text::unicode_lower(p.name) == text::unicode_lower(w);
                    }}) {
    std::vector<discovery::Printer> named;
    for (const auto& printer : heard) {
      if (same(printer, wanted)) named.push_back(printer);
    }
    if (!named.empty()) return named;
  }
  return {};
}

TestLabelResult send_test_label(const std::string& wanted, const TestLabelSettings& settings,
                                const StopToken& stop) {
  discovery::PrinterDiscovery discovery(discovery::DEFAULT_STALE_SECONDS, settings.discovery_network);
  const Clock::time_point start = Clock::now();
  const Clock::time_point round_end = after(start, settings.discovery_seconds);
  std::optional<Clock::time_point> settled;
  std::vector<discovery::Printer> heard, named;
  discovery.start();
  try {
    for (;;) {
      stop.throw_if_stopped();
      const Clock::time_point now = Clock::now();
      heard = discovery.printers();
      named = printers_named(heard, wanted);
      if (!named.empty() && !settled) settled = std::min(after(now, settings.settle_seconds), round_end);
      if (now >= (settled ? *settled : round_end)) break;
      stop.wait(POLL_STEP);
    }
  } catch (...) {
    discovery.stop();
    throw;
  }
  const bool discovery_ran = discovery.first_request_sent();
  discovery.stop();

  const std::string within = seconds_text(settings.discovery_seconds) + " seconds";
  if (named.empty()) {
    if (!discovery_ran) throw std::runtime_error("printer discovery could not start: its UDP listener is unavailable");
    if (heard.empty()) {
      throw std::runtime_error("no printer answered within " + within +
                               ". Is the printer service running on this network?");
    }
    throw std::runtime_error("no printer named \"" + shown(wanted) + "\" answered within " + within +
                             ". Printers that answered: " + listed(heard) + ".");
  }
  if (named.size() > 1) {
    throw std::runtime_error(std::to_string(named.size()) + " printers named \"" + shown(wanted) +
                             "\" answered: " + listed(named) + ". Name one by its address and name, as in --printer \"" +
                             shown(named.front().external_key) + "\".");
  }
  const discovery::Printer& printer = named.front();
  return {printer, client::print_test_label(printer, system_clock()->now(), settings.timeout, stop)};
}

std::string test_label_text(const TestLabelResult& result) {
  return "Test label sent to " + shown(result.printer.name) + " at " + shown(result.printer.endpoint) + ": " +
         client::job_status_text(result.outcome.status) + ": " + shown(result.outcome.detail) + "\n";
}

int test_label(const Options& options) {
  const TestLabelResult result = send_test_label(options.printer.value_or(""), {}, options.stop);
  std::cout << test_label_text(result);
  std::cout.flush();
  return result.outcome.status == client::JobStatus::succeeded ? 0 : EXIT_FAILURE_STATUS;
}

}  // namespace marrowfen::cli
