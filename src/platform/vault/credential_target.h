#pragma once
// How a (service, account) pair names its entry in the Windows Credential
// Manager: a generic credential whose target name is
//
//   <service>/<account>
//
// with every "\" and "/" in the service name written as "\\" and "\/"; the
// account name follows verbatim. The first "/" not preceded by an escaping "\"
// ends the service name, so two different pairs never share a target name.
// Example: "Marrowfen Printer Connect/https://print.example.com|agent-42".

#include <string>

namespace marrowfen::vault {

std::string credential_target_name(const std::string& service, const std::string& account);

}  // namespace marrowfen::vault
