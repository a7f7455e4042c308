#pragma once
// How a (service, account) pair names its entry in the Windows Credential
// Manager: a generic credential whose target name is
//
//   <service>/<account>
//
// with every "\" and "/" in the service name written as "\\" and "\/". The
// first "/" not preceded by an escaping "\" ends the service name, so two
// different pairs never share a target name.
//
// The Credential Manager compares target names without regard to case, so the
// account is written in characters whose case cannot matter: lower-case ASCII
// letters, digits and ASCII punctuation stay as they are; every upper-case
// letter, "%", control character and byte beyond ASCII (of the account's UTF-8
// text) is written "%XX", two upper-case hex digits. Accounts that differ only
// in case therefore get names that differ whatever case is ignored, and an
// account in lower-case ASCII keeps its plain name. The account as written is
// the credential's user name.
// Example: "Marrowfen Printer Connect/https://print.example.com|agent-42";
// "Marrowfen Printer Connect/https://%50rint.example.com|%41gent-42" for
// "https://Print.example.com|Agent-42".

#include <string>

namespace marrowfen::vault {

std::string credential_target_name(const std::string& service, const std::string& account);

// The name earlier versions gave the pair: the account verbatim. Entries under
// it are still read (for the account that wrote them) and moved.
std::string earlier_credential_target_name(const std::string& service, const std::string& account);

}  // namespace marrowfen::vault
