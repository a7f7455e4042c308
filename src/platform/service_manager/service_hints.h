#pragma once
// How an administrator manages the system service on this system, in the
// commands a person types: what a desktop beside the service shows under
// "Managing the service".

#include <string>
#include <vector>

namespace marrowfen::system_service {

struct ManagementHint {
  std::string what;     // "Its state", "Its log", ...
  std::string command;  // as typed, e.g. "sudo marrowfen-connect service status"
};

// Where the log of the service called `name` is read ("journalctl -u NAME").
std::string log_hint(const std::string& name);

// For the service called `name`, run by `program` (the command's name).
std::vector<ManagementHint> management_hints(const std::string& name, const std::string& program);

}  // namespace marrowfen::system_service
