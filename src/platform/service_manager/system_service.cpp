// What every system's service manager shares: the answer of one that cannot
// register services.

#include "platform/service_manager/system_service.h"

namespace marrowfen::system_service {

InstallReport SystemService::install(const Registration&, bool) {
  throw ServiceError("This service manager cannot register the system service.");
}

void SystemService::uninstall(const Registration&) {
  throw ServiceError("This service manager cannot take the system service off.");
}

}  // namespace marrowfen::system_service
