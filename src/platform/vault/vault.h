#pragma once
// The operating system's credential vault: secrets under a service name and an
// account name.

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace marrowfen::vault {

// The vault itself failed (no session bus, no secret service, a collection
// that stayed locked, refused, a secret too large for it).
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

// How long one call to the system vault may take before it is cancelled.
inline constexpr std::chrono::milliseconds SYSTEM_VAULT_TIMEOUT{20000};
// How long the vault's own unlock prompt may wait for an answer before it is
// dismissed.
inline constexpr std::chrono::milliseconds UNLOCK_PROMPT_TIMEOUT{120000};

// The platform's vault: the Secret Service on Linux (secret_service_vault.h:
// entries in the default collection, which is unlocked through the service's
// own prompt when it is locked; a failed session is retried on a fresh one);
// the Credential Manager on Windows (credential_target.h). A call that has not
// finished within `timeout`, or whose unlock prompt has not been answered
// within `prompt_timeout`, is cancelled and fails with VaultError, so a silent
// bus or service, or a prompt nobody answers, cannot hang the caller.
std::shared_ptr<Vault> make_system_vault(std::chrono::milliseconds timeout = SYSTEM_VAULT_TIMEOUT,
                                         std::chrono::milliseconds prompt_timeout = UNLOCK_PROMPT_TIMEOUT);

// A vault kept in memory, for tests; `fail` makes every call throw VaultError.
// Declared in platform/vault/memory_vault.h.
class MemoryVault;

// The vault the program uses: the system one, unless a test installed another.
// Both are safe from any thread; installing null goes back to the system vault.
std::shared_ptr<Vault> default_vault();
void set_default_vault(std::shared_ptr<Vault> vault);

}  // namespace marrowfen::vault
