#include "platform/service_manager/system_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/requirement.h"
#include "support/test_support.h"

namespace marrowfen::system_service {
namespace {

using ::marrowfen::testing::ScopedEnv;
using ::marrowfen::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

std::string missing_systemd_creds() {
  for (const char* dir : {"/usr/bin", "/bin"})
    if (::access((std::string(dir) + "/systemd-creds").c_str(), X_OK) == 0) return "";
  return "systemd-creds is not installed (package systemd)";
}

bool required() {
  const char* value = std::getenv("MARROWFEN_REQUIRE_REAL_VAULT");
  return value && std::string(value) == "1";
}

TEST(SystemdCredential, IsSealedForThisMachineAndOpenedAgainThroughPipes) {
  MARROWFEN_REQUIRE_OR_SKIP(missing_systemd_creds(), required(), "", "");
  // The machine's key of the test's own, never the one of the machine.
  TempDir dir;
  ScopedEnv key("SYSTEMD_CREDENTIAL_SECRET", (dir / "credential.secret").string());
  auto service = make_system_service("marrowfen-connect-test");

  const std::string token = "tok-\x01-" + std::string(3000, 'x');
  const std::string sealed = service->seal("marrowfen-connect.token", token);
  EXPECT_THAT(sealed, Not(HasSubstr("tok-"))) << "the token is not in the sealed bytes";
  EXPECT_EQ(service->unseal("marrowfen-connect.token", sealed), token);
  // The name is sealed with it: under another name the service manager would
  // not open it either.
  EXPECT_THROW(service->unseal("other.token", sealed), ServiceError);
  EXPECT_THROW(service->unseal("marrowfen-connect.token", "not sealed at all"), ServiceError);
  // Only the machine's key went to a file.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename(), "credential.secret");
}

// The program and its unit must agree on where the enrolment, the credential
// and the runtime directory are: the unit hands over what the program looks for.
TEST(SystemServiceLocations, AreTheOnesTheUnitHandsOver) {
  const Locations places = locations("marrowfen-connect");
  const std::string unit =
      ::marrowfen::testing::read_file(std::string(MARROWFEN_SOURCE_DIR) + "/data/marrowfen-connect-system.service.in");
  auto has_line = [&](const std::string& line) { return unit.find("\n" + line + "\n") != std::string::npos; };
  EXPECT_TRUE(has_line("LoadCredential=config.json:" + (places.config_dir / "config.json").string()));
  EXPECT_TRUE(has_line("LoadCredentialEncrypted=" + places.credential_name + ":" + places.credential_file.string()));
  EXPECT_TRUE(has_line("RuntimeDirectory=" + places.runtime_dir.filename().string()));
  EXPECT_EQ(places.runtime_dir.parent_path(), "/run");
  EXPECT_TRUE(has_line("StateDirectory=" + places.state_dir.filename().string()));
  EXPECT_EQ(places.state_dir.parent_path(), "/var/lib");
}

}  // namespace
}  // namespace marrowfen::system_service
