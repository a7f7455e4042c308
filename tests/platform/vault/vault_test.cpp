/*
 * Runs one set of contract tests against both the in-memory vault and the system vault, then tests
 * what is particular to MemoryVault and to the process-wide default vault. For the contract tests,
 * a Backend parameter supplies a factory; the fixture calls it in SetUp, picks an account name for
 * the test and removes the registered entries in TearDown. The default vault is shared by the
 * whole process, so the tests that swap it save the original first and put it back at the end.
 */
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/vault/memory_vault.h"
#include "platform/vault/vault.h"
#include "support/vault_support.h"

namespace marrowfen::vault {
namespace {

using marrowfen::testing::unique_vault_account;

const std::string SERVICE = "Marrowfen Connect vault test";

// The same contract for every backend.
struct Backend {
  std::string name;
  bool real;
  // A factory rather than a vault, so that listing the backends opens nothing and each test gets
  // its vault in SetUp, after the check for a usable system vault.
  std::function<std::shared_ptr<Vault>()> make;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const Backend& backend, std::ostream* out) { *out << backend.name; }

class VaultContractTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam().real) MARROWFEN_REQUIRE_SYSTEM_VAULT();
    vault = GetParam().make();
    account = unique_vault_account("contract");
  }
  void TearDown() override {
    // TearDown also runs when SetUp ended early, before a vault was made.
    if (!vault) return;
    for (const auto& [service, acct] : cleanup) {
      // The try block sits inside the loop so that an entry already removed by the test does not
      // keep the later ones from being deleted.
      try {
        vault->remove(service, acct);
      } catch (const VaultError&) {
      }
    }
  }
  // Entries to delete after the test, so the real vault is left as found.
  void will_clean(const std::string& service, const std::string& acct) { cleanup.emplace_back(service, acct); }

  std::shared_ptr<Vault> vault;
  std::string account;
  std::vector<std::pair<std::string, std::string>> cleanup;
};

TEST_P(VaultContractTest, StoreFetchReplaceRemoveRoundTrip) {
  // Registered before the first store, so a failed assertion further down still leaves nothing
  // behind.
  will_clean(SERVICE, account);
  EXPECT_EQ(vault->fetch(SERVICE, account), std::nullopt);

  vault->store(SERVICE, account, "first-token");
  EXPECT_EQ(vault->fetch(SERVICE, account), "first-token");

  vault->store(SERVICE, account, "second-token");
  EXPECT_EQ(vault->fetch(SERVICE, account), "second-token");

  // One remove must be enough after two stores: had the second added an entry instead of
  // replacing, a token would still be found.
  vault->remove(SERVICE, account);
  EXPECT_EQ(vault->fetch(SERVICE, account), std::nullopt);
}

TEST_P(VaultContractTest, RemovingAnAbsentEntryIsEntryNotFound) {
  EXPECT_THROW(vault->remove(SERVICE, account), EntryNotFound);

  vault->store(SERVICE, account, "token");
  vault->remove(SERVICE, account);
  EXPECT_THROW(vault->remove(SERVICE, account), EntryNotFound);
}

TEST_P(VaultContractTest, EntriesAreKeyedByServiceAndAccount) {
  // The other names extend the first ones, so a backend that matched only a prefix would mix the
  // entries up.
  const std::string other_account = account + "-other";
  const std::string other_service = SERVICE + " other";
  will_clean(SERVICE, account);
  will_clean(SERVICE, other_account);
  will_clean(other_service, account);

  vault->store(SERVICE, account, "a");
  vault->store(SERVICE, other_account, "b");
  vault->store(other_service, account, "c");
  EXPECT_EQ(vault->fetch(SERVICE, account), "a");
  EXPECT_EQ(vault->fetch(SERVICE, other_account), "b");
  EXPECT_EQ(vault->fetch(other_service, account), "c");

  vault->remove(SERVICE, account);
  EXPECT_EQ(vault->fetch(SERVICE, other_account), "b");
  EXPECT_EQ(vault->fetch(other_service, account), "c");
}

TEST_P(VaultContractTest, SecretsAndNamesKeepEveryByte) {
  // Account names carry server addresses; secrets may hold any text.
  const std::string odd_account = account + "|https://drucker.example/ä?x=1|42";
  will_clean(SERVICE, odd_account);
  // The length 3 is needed because a plain literal would end at the zero byte and give just "a".
  const std::vector<std::string> secrets = {"", "pässwörd 🖨", std::string("a\0b", 3), "line\nbreak",
                                           "\xff\xfe not UTF-8"};
  for (const auto& secret : secrets) {
    vault->store(SERVICE, odd_account, secret);
    EXPECT_EQ(vault->fetch(SERVICE, odd_account), secret);
  }
}

// The last argument names each instance after its backend, so the names must be unique and usable
// in a test name.
INSTANTIATE_TEST_SUITE_P(Backends, VaultContractTest,
                         ::testing::Values(Backend{"Memory", false, [] { return std::make_shared<MemoryVault>(); }},
                                           Backend{"System", true, [] { return make_system_vault(); }}),
                         [](const auto& info) { return info.param.name; });

TEST(MemoryVaultTest, FailSwitchFailsEveryCallAndChangesNothing) {
  MemoryVault vault;
  vault.store("s", "a", "kept");
  vault.set_fail(true);

  EXPECT_THROW(vault.store("s", "a", "new"), VaultError);
  EXPECT_THROW(vault.fetch("s", "a"), VaultError);
  try {
    vault.remove("s", "a");
    FAIL() << "remove did not throw";
  } catch (const EntryNotFound&) {
    FAIL() << "a failing vault must not report an absent entry";
  } catch (const VaultError&) {
  }

  vault.set_fail(false);
  // Neither the failed store nor the failed remove touched the entry.
  EXPECT_EQ(vault.fetch("s", "a"), "kept");
}

TEST(MemoryVaultTest, ConcurrentCallsFromManyThreads) {
  MemoryVault vault;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&vault, t] {
      // Each thread has its own account, so it can expect exactly the value it just stored while
      // the vault itself is shared.
      const std::string account = "account-" + std::to_string(t);
      for (int i = 0; i < 200; ++i) {
        vault.store("s", account, std::to_string(i));
        EXPECT_EQ(vault.fetch("s", account), std::to_string(i));
        vault.remove("s", account);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(vault.fetch("s", "account-0"), std::nullopt);
}

TEST(DefaultVaultTest, InstalledVaultIsUsedUntilReset) {
  const auto original = default_vault();
  ASSERT_NE(original, nullptr);

  auto memory = std::make_shared<MemoryVault>();
  set_default_vault(memory);
  EXPECT_EQ(default_vault(), memory);

  // Null goes back to a fresh system vault.
  set_default_vault(nullptr);
  const auto system = default_vault();
  ASSERT_NE(system, nullptr);
  EXPECT_NE(system, memory);
  // A different pointer alone could still be another MemoryVault; the cast gives null only if it
  // is not one.
  EXPECT_EQ(dynamic_cast<MemoryVault*>(system.get()), nullptr);

  set_default_vault(original);
}

TEST(DefaultVaultTest, SwappedAndReadFromManyThreads) {
  const auto original = default_vault();
  auto first = std::make_shared<MemoryVault>();
  auto second = std::make_shared<MemoryVault>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Threads 0 and 2 swap the vault while 1 and 3 read it.
        if (t % 2 == 0) {
          set_default_vault(i % 2 ? first : second);
        } else {
          auto vault = default_vault();
          // The original can still be seen until a writer makes its first swap.
          EXPECT_TRUE(vault == first || vault == second || vault == original);
        }
      }
    });
  }
  // Joining comes before the restore, or a late writer could replace the original again.
  for (auto& thread : threads) thread.join();
  set_default_vault(original);
}

}  // namespace
}  // namespace marrowfen::vault
