// The Windows service control manager has no notification socket: a service
// reports its state through its control handler, which the Windows service
// (not built yet) will own. Until then these tell nobody anything.

#include "platform/service_manager/service_manager.h"

namespace marrowfen::service_manager {

bool listening() { return false; }
void notify_ready(const std::string&) {}
void notify_status(const std::string&) {}
void notify_stopping(const std::string&) {}
void notify_watchdog() {}
std::optional<std::chrono::microseconds> watchdog_interval() { return std::nullopt; }
HandedOver handed_over() { return {}; }

}  // namespace marrowfen::service_manager
