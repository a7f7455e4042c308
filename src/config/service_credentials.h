#pragma once
// The system service's token behind the credential vault's interface, so the
// configuration store keeps one way of reading and writing it: sealed for
// this machine in one file (what the administrator's commands write), or
// handed over, already opened, by the service manager (what the running
// service reads). Each holds the one token of the one enrolment of the
// service, whatever account the store asks for.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/service_manager/system_service.h"
#include "platform/vault/vault.h"

namespace marrowfen::config {

// The token sealed with `service` under `name` into `file` (its directory
// created owner-only where it is missing); fetching opens it again. Failures
// of the sealing tool are VaultErrors with its message. `read_only`: the
// running service's view, which opens the token itself (Windows) and cannot
// change it.
class SealedCredentialVault : public vault::Vault {
 public:
  SealedCredentialVault(std::filesystem::path file, std::string name,
                        std::shared_ptr<system_service::SystemService> service, bool read_only = false);
  void store(const std::string& service, const std::string& account, const std::string& secret) override;
  std::optional<std::string> fetch(const std::string& service, const std::string& account) override;
  void remove(const std::string& service, const std::string& account) override;

 private:
  std::filesystem::path _file;
  std::string _name;
  std::shared_ptr<system_service::SystemService> _service;
  bool _read_only = false;
};

// The token the service manager opened into `directory` under `name`; one
// missing is an absent entry. The running service cannot change it.
class HandedOverCredentialVault : public vault::Vault {
 public:
  HandedOverCredentialVault(std::filesystem::path directory, std::string name);
  void store(const std::string& service, const std::string& account, const std::string& secret) override;
  std::optional<std::string> fetch(const std::string& service, const std::string& account) override;
  void remove(const std::string& service, const std::string& account) override;

 private:
  std::filesystem::path _file;
};

}  // namespace marrowfen::config
