// The Windows service (the service control manager, a low-privilege account,
// the token protected for that account) is not built yet: the commands that
// manage it say so.

#include "platform/service_manager/system_service.h"

#include "platform/sysinfo/sysinfo.h"

namespace marrowfen::system_service {

namespace {
constexpr const char* NOT_SUPPORTED = "The system service is not supported on Windows yet.";
}  // namespace

Locations locations(const std::string& name) {
  // Where the Windows service will keep its files, once there is one.
  const std::filesystem::path root =
      sysinfo::path_from_utf8(sysinfo::getenv("ProgramData").value_or("C:\\ProgramData")) / name;
  Locations places;
  places.config_dir = root;
  places.credential_name = name + ".token";
  places.credential_file = root / places.credential_name;
  places.state_dir = root / "state";
  places.runtime_dir = root / "run";
  return places;
}

bool is_administrator() { return false; }

std::shared_ptr<SystemService> make_system_service(const std::string&) { throw ServiceError(NOT_SUPPORTED); }

}  // namespace marrowfen::system_service
