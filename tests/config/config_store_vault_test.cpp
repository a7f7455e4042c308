// The store against the system credential vault (a Secret Service provider).

#include <gtest/gtest.h>

#include "config/config_store.h"
#include "platform/vault/vault.h"
#include "support/test_support.h"
#include "support/vault_support.h"

namespace marrowfen::config {
namespace {

using marrowfen::testing::ScopedEnv;
using marrowfen::testing::TempDir;

class ConfigStoreSystemVaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MARROWFEN_REQUIRE_SYSTEM_VAULT();
    previous = vault::default_vault();
    vault::set_default_vault(vault::make_system_vault());
  }
  void TearDown() override {
    if (previous) vault::set_default_vault(previous);
  }

  TempDir temp;
  ScopedEnv config_dir_env{"MARROWFEN_CONNECT_CONFIG_DIR", temp.path().string()};
  std::shared_ptr<vault::Vault> previous;
};

TEST_F(ConfigStoreSystemVaultTest, SaveTokenClearRoundTrip) {
  const AgentConfig config{"https://connect.example", marrowfen::testing::unique_vault_account("agent"),
                           "Main", "wh-1", "ops@example.com", "admin"};
  config.save("real-vault-token");
  EXPECT_EQ(AgentConfig::load().token(), "real-vault-token");

  config.save("replaced-token");
  EXPECT_EQ(config.token(), "replaced-token");

  config.clear();
  try {
    config.token();
    ADD_FAILURE() << "token still there after clear";
  } catch (const ConfigError& error) {
    EXPECT_STREQ(error.what(), CREDENTIAL_MISSING);
  }
  config.clear();  // the absent entry is no failure
}

// The token read over and over, as each start of `run` and of the desktop reads
// it: every read gives it, also from a vault that fails single sessions
// (KWallet's daemon fails about one in seventy).
TEST_F(ConfigStoreSystemVaultTest, TwoHundredTokenReadsInARowAllGiveTheToken) {
  const AgentConfig config{"https://connect.example", marrowfen::testing::unique_vault_account("agent")};
  config.save("token-read-200-times");
  int right = 0;
  for (int read = 1; read <= 200; ++read) {
    try {
      if (AgentConfig::load().token() == "token-read-200-times") ++right;
    } catch (const ConfigError& error) {
      ADD_FAILURE() << "read " << read << ": " << error.what();
    }
  }
  EXPECT_EQ(right, 200);
  config.clear();
}

}  // namespace
}  // namespace marrowfen::config
