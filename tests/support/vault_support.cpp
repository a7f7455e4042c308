#include "support/vault_support.h"

#include "support/system.h"

#include <atomic>
#include <cstdlib>

namespace marrowfen::testing {

ScopedMemoryVault::ScopedMemoryVault()
    : _vault(std::make_shared<vault::MemoryVault>()), _previous(vault::default_vault()) {
  vault::set_default_vault(_vault);
}

ScopedMemoryVault::~ScopedMemoryVault() { vault::set_default_vault(_previous); }

std::string system_vault_problem() {
  try {
    vault::make_system_vault()->fetch("Marrowfen Connect test probe", "probe");
    return {};
  } catch (const vault::VaultError& error) {
    return error.what();
  }
}

bool real_vault_required() {
  const char* value = std::getenv("MARROWFEN_REQUIRE_REAL_VAULT");
  return value != nullptr && std::string(value) == "1";
}

std::string unique_vault_account(const std::string& stem) {
  static std::atomic<int> counter{0};
  return stem + "-" + std::to_string(process_id()) + "-" + std::to_string(++counter);
}

}  // namespace marrowfen::testing
