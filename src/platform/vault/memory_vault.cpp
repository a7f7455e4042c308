/*
 * Keeps secrets in a map keyed by the pair of service and account. Each operation first consults
 * the failure switch, then takes the mutex for its work on the map.
 */
#include "platform/vault/memory_vault.h"

namespace marrowfen::vault {

void MemoryVault::_check() const {
  // `_fail` is atomic, so it can be read here before the mutex is taken.
  if (_fail) throw VaultError("The in-memory vault is set to fail.");
}

void MemoryVault::store(const std::string& service, const std::string& account, const std::string& secret) {
  _check();
  std::lock_guard lock(_mutex);
  _entries[{service, account}] = secret;
}

std::optional<std::string> MemoryVault::fetch(const std::string& service, const std::string& account) {
  _check();
  std::lock_guard lock(_mutex);
  auto it = _entries.find({service, account});
  if (it == _entries.end()) return std::nullopt;
  // The secret is copied out while the lock is still held.
  return it->second;
}

void MemoryVault::remove(const std::string& service, const std::string& account) {
  _check();
  std::lock_guard lock(_mutex);
  if (_entries.erase({service, account}) == 0)
    throw EntryNotFound("No vault entry for account '" + account + "' of service '" + service + "'.");
}

}  // namespace marrowfen::vault
