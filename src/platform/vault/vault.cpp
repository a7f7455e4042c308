#include "platform/vault/vault.h"

#include <mutex>

namespace marrowfen::vault {

namespace {

// Never destroyed: background threads may still ask for the vault while the
// process exits.
std::mutex& default_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::shared_ptr<Vault>& installed() {
  static auto* vault = new std::shared_ptr<Vault>;
  return *vault;
}

}  // namespace

std::shared_ptr<Vault> default_vault() {
  std::lock_guard lock(default_mutex());
  auto& vault = installed();
  if (!vault) vault = make_system_vault();
  return vault;
}

void set_default_vault(std::shared_ptr<Vault> vault) {
  std::lock_guard lock(default_mutex());
  installed() = std::move(vault);
}

}  // namespace marrowfen::vault
