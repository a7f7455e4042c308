/*
 * Gives the Windows counterparts of the hints, without sudo; the service's name appears only in
 * the sc command, as log_hint names a fixed place and ignores its argument.
 */
#include "platform/service_manager/service_hints.h"

namespace marrowfen::system_service {

std::string log_hint(const std::string&) {
  return "Event Viewer, Windows Logs > Application; and %ProgramData%\\Marrowfen Connect\\logs";
}

std::vector<ManagementHint> management_hints(const std::string& name, const std::string& program) {
  // From a command prompt run as administrator.
  return {
      {"Its state", program + " service status"},
      {"Its log", log_hint(name)},
      {"Stop or start it", "sc stop " + name + "   (or sc start)"},
      {"Remove it, to sign in here instead", program + " service remove"},
  };
}

}  // namespace marrowfen::system_service
