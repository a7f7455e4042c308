// The system vault when no session bus answers: every call fails with
// VaultError (never EntryNotFound, never an endless wait).

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include "platform/vault/vault.h"
#include "support/test_support.h"

namespace marrowfen::vault {
namespace {

using marrowfen::testing::ScopedEnv;
using marrowfen::testing::TempDir;

const std::string SERVICE = "Marrowfen Connect vault test";
const std::string SECRET = "secret-token-that-must-not-leak";

// Every call of the vault must fail as an unusable vault, with `expected` in its
// description and without the secret in it.
void expect_every_call_fails(Vault& vault, const std::string& expected) {
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"store", [&] { vault.store(SERVICE, "account", SECRET); }},
      {"fetch", [&] { vault.fetch(SERVICE, "account"); }},
      {"remove", [&] { vault.remove(SERVICE, "account"); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    try {
      call();
      ADD_FAILURE() << "no failure";
    } catch (const EntryNotFound& error) {
      ADD_FAILURE() << "reported as an absent entry: " << error.what();
    } catch (const VaultError& error) {
      const std::string what = error.what();
      EXPECT_NE(what.find(expected), std::string::npos) << what;
      EXPECT_EQ(what.find(SECRET), std::string::npos) << what;
    }
  }
}

class VaultWithoutBusTest : public ::testing::Test {
 protected:
  // No fallbacks either: no runtime-directory bus socket, no X11 autolaunch.
  TempDir runtime_dir;
  ScopedEnv runtime{"XDG_RUNTIME_DIR", runtime_dir.path().string()};
  ScopedEnv display{"DISPLAY", std::nullopt};
  ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};
};

TEST_F(VaultWithoutBusTest, UnsetBusAddressFailsAtOnce) {
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  auto vault = make_system_vault();
  expect_every_call_fails(*vault, "no D-Bus session bus");
}

TEST_F(VaultWithoutBusTest, BusAddressOfMissingSocketFailsAtOnce) {
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime_dir / "no-such-bus").string());
  auto vault = make_system_vault();
  expect_every_call_fails(*vault, "no D-Bus session bus");
}

TEST_F(VaultWithoutBusTest, SilentBusIsCancelledAtTheTimeOut) {
  // A socket that accepts connections (into its backlog) and never says a word.
  const auto path = runtime_dir / "silent-bus";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 16), 0);

  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path.string());
  auto vault = make_system_vault(std::chrono::milliseconds(100));
  expect_every_call_fails(*vault, "did not answer");
  ::close(listener);
}

}  // namespace
}  // namespace marrowfen::vault
