#include "platform/service_manager/service_manager.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <cstdint>

namespace marrowfen::service_manager {

namespace fs = std::filesystem;

namespace {

// One line: the notification is a list of NAME=VALUE lines.
std::string one_line(const std::string& text) {
  std::string line = text;
  for (char& c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = ' ';
  }
  return line;
}

void notify(const std::string& message) {
  // Nothing to tell when no manager listens; a failure to tell it is not the
  // service's failure (the manager's own time-outs deal with a silent service).
  (void)::sd_notify(0, message.c_str());
}

// An absolute directory from the variable `name`, the first of a
// colon-separated list.
std::optional<fs::path> directory_from(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::string first(value);
  if (const auto colon = first.find(':'); colon != std::string::npos) first.resize(colon);
  fs::path path(first);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

void serve(const ServeOptions&, const StopToken& stop, const std::function<void(const StopToken&)>& body) {
  body(stop);
}

void record_event(const std::string&, EventType, unsigned, const std::string&) {}

bool listening() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && *socket != '\0';
}

void notify_ready(const std::string& status) { notify("READY=1\nSTATUS=" + one_line(status)); }

void notify_status(const std::string& status) { notify("STATUS=" + one_line(status)); }

void notify_stopping(const std::string& status) { notify("STOPPING=1\nSTATUS=" + one_line(status)); }

void notify_watchdog() { notify("WATCHDOG=1"); }

std::optional<std::chrono::microseconds> watchdog_interval() {
  std::uint64_t usec = 0;
  // Positive when a watchdog is kept for this very process ($WATCHDOG_PID).
  if (::sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec);
}

HandedOver handed_over() {
  return HandedOver{directory_from("CREDENTIALS_DIRECTORY"), directory_from("STATE_DIRECTORY"),
                    directory_from("RUNTIME_DIRECTORY"), directory_from("CONFIGURATION_DIRECTORY")};
}

}  // namespace marrowfen::service_manager
