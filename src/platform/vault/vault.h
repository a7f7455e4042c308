#pragma once
// The operating system's credential vault: secrets under a service name and an
// account name.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace marrowfen::vault {

// The vault itself failed (no session bus, no secret service, locked, refused).
class VaultError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Deleting an entry that does not exist.
class EntryNotFound : public VaultError {
 public:
  using VaultError::VaultError;
};

class Vault {
 public:
  virtual ~Vault() = default;
  // Stores or replaces. Throws VaultError.
  virtual void store(const std::string& service, const std::string& account, const std::string& secret) = 0;
  // None when absent. Throws VaultError.
  virtual std::optional<std::string> fetch(const std::string& service, const std::string& account) = 0;
  // Throws EntryNotFound when absent, VaultError on other failures.
  virtual void remove(const std::string& service, const std::string& account) = 0;
};

// The platform's vault (libsecret's Secret Service on Linux).
std::shared_ptr<Vault> make_system_vault();

// A vault kept in memory, for tests; `fail` makes every call throw VaultError.
class MemoryVault;

// The vault the program uses: the system one, unless a test installed another.
std::shared_ptr<Vault> default_vault();
void set_default_vault(std::shared_ptr<Vault> vault);

}  // namespace marrowfen::vault
