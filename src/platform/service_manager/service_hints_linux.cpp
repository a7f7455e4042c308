/*
 * Fills the service's name into journalctl and systemctl commands and the program's name into its
 * own service subcommands; both go in as given, without shell quoting.
 */
#include "platform/service_manager/service_hints.h"

namespace marrowfen::system_service {

std::string log_hint(const std::string& name) { return "journalctl -u " + name; }

std::vector<ManagementHint> management_hints(const std::string& name, const std::string& program) {
  return {
      {"Its state", "sudo " + program + " service status"},
      {"Its log", log_hint(name)},
      {"Stop or start it", "sudo systemctl stop " + name + "   (or start)"},
      {"Remove it, to sign in here instead", "sudo " + program + " service remove"},
  };
}

}  // namespace marrowfen::system_service
