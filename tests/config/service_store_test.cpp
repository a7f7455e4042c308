#include "config/service_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "config/config_store.h"
#include "config/service_credentials.h"
#include "support/requirement.h"
#include "support/test_support.h"
#include "support/vault_support.h"

namespace marrowfen::config {
namespace {

namespace fs = std::filesystem;
using ::marrowfen::testing::ScopedEnv;
using ::marrowfen::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* TOKEN = "tok-0c4e1b";

class ServiceStoreTest : public ::testing::Test {
 protected:
  ~ServiceStoreTest() override { use_user_store(); }
  TempDir dir;
  ScopedEnv user_config{"MARROWFEN_CONNECT_CONFIG_DIR", (dir / "user").string()};
  ::marrowfen::testing::ScopedMemoryVault user_vault;
};

// What the service manager hands the running service: config.json as it is,
// the token opened, in a directory of the service's own.
TEST_F(ServiceStoreTest, TheRunningServiceReadsItsEnrolmentAmongTheCredentialsHandedOver) {
  const fs::path handed = dir / "credentials";
  fs::create_directories(handed);
  ::marrowfen::testing::write_file(handed / "config.json",
                                   R"({"server_url": "https://connect.example", "agent_id": "17", "warehouse": "W"})");
  // Written by hand with `echo … | systemd-creds encrypt`, it ends in a line end.
  ::marrowfen::testing::write_file(handed / "marrowfen-connect.token", std::string(TOKEN) + "\n");
  use_service_store(running_service_store(handed, "marrowfen-connect.token", dir / "state"));

  EXPECT_TRUE(using_service_store());
  EXPECT_EQ(config_dir(), handed);
  EXPECT_EQ(service_state_dir(), dir / "state");
  const AgentConfig config = AgentConfig::load();
  EXPECT_EQ(config.agent_id, "17");
  EXPECT_EQ(config.token(), TOKEN);
  // The running service changes nothing of its enrolment.
  EXPECT_THROW(config.save("other"), vault::VaultError);
  EXPECT_THROW(config.clear(), vault::VaultError);

  fs::remove(handed / "marrowfen-connect.token");
  try {
    (void)config.token();
    ADD_FAILURE() << "no token";
  } catch (const ConfigError& failure) {
    EXPECT_STREQ(failure.what(), CREDENTIAL_MISSING);
  }

  use_user_store();
  EXPECT_FALSE(using_service_store());
  EXPECT_EQ(service_state_dir(), std::nullopt);
  EXPECT_EQ(config_dir(), dir / "user");
}

std::string missing_systemd_creds() {
  return ::access("/usr/bin/systemd-creds", X_OK) == 0 || ::access("/bin/systemd-creds", X_OK) == 0
             ? ""
             : "systemd-creds is not installed (package systemd)";
}

TEST_F(ServiceStoreTest, AnAdministratorsEnrolmentIsSealedWithSystemdCreds) {
  MARROWFEN_REQUIRE_OR_SKIP(missing_systemd_creds(), ::marrowfen::testing::real_vault_required(), "", "");
  ScopedEnv key("SYSTEMD_CREDENTIAL_SECRET", (dir / "machine.secret").string());
  system_service::Locations places;
  places.config_dir = dir / "etc" / "marrowfen-connect";
  places.credential_name = "marrowfen-connect.token";
  places.credential_file = dir / "etc" / "credstore.encrypted" / places.credential_name;
  use_service_store(administrator_store(places, system_service::make_system_service("marrowfen-connect")));

  const AgentConfig config{"https://connect.example", "17", "W", "", "", ""};
  config.save(TOKEN);
  EXPECT_EQ(AgentConfig::load(), config);
  EXPECT_EQ(config.token(), TOKEN);
  const std::string sealed = ::marrowfen::testing::read_file(places.credential_file);
  EXPECT_THAT(sealed, Not(HasSubstr(TOKEN)));
  struct stat info {};
  ASSERT_EQ(::stat(places.credential_file.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // What the unit's LoadCredentialEncrypted= does with it: the token, opened
  // under the name it was sealed with.
  EXPECT_EQ(system_service::make_system_service("x")->unseal(places.credential_name, sealed), TOKEN);

  config.clear();
  EXPECT_FALSE(fs::exists(places.credential_file));
  EXPECT_FALSE(fs::exists(places.config_dir / "config.json"));
  EXPECT_NO_THROW(config.clear()) << "clearing twice is no failure";
  EXPECT_FALSE(fs::exists(dir / "user"));
}

}  // namespace
}  // namespace marrowfen::config
