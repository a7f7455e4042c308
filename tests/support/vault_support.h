#pragma once
// Credential-vault helpers for the test suite.
//
//   ScopedMemoryVault   installs a fresh MemoryVault as the default vault for a scope.
//   MARROWFEN_REQUIRE_SYSTEM_VAULT()   at the start of a test that needs the real
//       vault: skips the test with the reason when no usable Secret Service is
//       reachable, or fails it when MARROWFEN_REQUIRE_REAL_VAULT=1 (CI).

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/vault/memory_vault.h"
#include "platform/vault/vault.h"
#include "support/requirement.h"

namespace marrowfen::testing {

class ScopedMemoryVault {
 public:
  ScopedMemoryVault();
  ~ScopedMemoryVault();
  ScopedMemoryVault(const ScopedMemoryVault&) = delete;
  ScopedMemoryVault& operator=(const ScopedMemoryVault&) = delete;

  vault::MemoryVault& operator*() const { return *_vault; }
  vault::MemoryVault* operator->() const { return _vault.get(); }
  const std::shared_ptr<vault::MemoryVault>& get() const { return _vault; }

 private:
  std::shared_ptr<vault::MemoryVault> _vault;
  std::shared_ptr<vault::Vault> _previous;
};

// Why the system vault cannot be used right now, or empty when it answers.
std::string system_vault_problem();
// Whether MARROWFEN_REQUIRE_REAL_VAULT=1 is set.
bool real_vault_required();
// An account name no other test process uses, for entries in the real vault.
std::string unique_vault_account(const std::string& stem);

}  // namespace marrowfen::testing

#define MARROWFEN_REQUIRE_SYSTEM_VAULT()                                                          \
  MARROWFEN_REQUIRE_OR_SKIP(::marrowfen::testing::system_vault_problem(),                         \
                            ::marrowfen::testing::real_vault_required(),                          \
                            "MARROWFEN_REQUIRE_REAL_VAULT=1 but the system credential vault is unusable: ", \
                            "No usable system credential vault (run under scripts/with-keyring.sh): ")
