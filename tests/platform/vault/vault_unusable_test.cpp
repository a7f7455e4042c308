// The system vault when it cannot be used: every call fails with VaultError,
// never with EntryNotFound, never by waiting for ever.

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "platform/vault/vault.h"
#include "support/private_kwallet.h"
#include "support/test_support.h"
#include "support/vault_support.h"

namespace marrowfen::vault {
namespace {

using marrowfen::testing::ScopedEnv;
using marrowfen::testing::TempDir;

const std::string SERVICE = "Marrowfen Connect vault test";
const std::string SECRET = "secret-token-that-must-not-leak";
const char* INNER_RUN = "MARROWFEN_VAULT_TEST_PRIVATE_SESSION";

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

class VaultUnusableTest : public ::testing::Test {
 protected:
  // No fallbacks either: no runtime-directory bus socket, no X11 autolaunch.
  TempDir runtime_dir;
  ScopedEnv runtime{"XDG_RUNTIME_DIR", runtime_dir.path().string()};
  ScopedEnv display{"DISPLAY", std::nullopt};
  ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};
};

TEST_F(VaultUnusableTest, UnsetBusAddressFailsAtOnce) {
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  auto vault = make_system_vault();
  expect_every_call_fails(*vault, "no D-Bus session bus");
}

TEST_F(VaultUnusableTest, BusAddressOfMissingSocketFailsAtOnce) {
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime_dir / "no-such-bus").string());
  auto vault = make_system_vault();
  expect_every_call_fails(*vault, "no D-Bus session bus");
}

TEST_F(VaultUnusableTest, SilentBusIsCancelledAtTheTimeOut) {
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

// Keyring states that must not be set up in the shared test session: each case
// runs again inside a private D-Bus session with a throw-away home directory,
// where gnome-keyring starts on demand.
class VaultPrivateSessionTest : public ::testing::Test {
 protected:
  static bool inside() { return std::getenv(INNER_RUN) != nullptr; }

  // Runs the current test in a private session after the shell snippet
  // `prepare`; `bus_config`, when given, replaces the session bus's configuration.
  static void run_inside(const std::string& prepare, const std::string& bus_config = "") {
    if (std::system("command -v dbus-run-session >/dev/null && command -v gnome-keyring-daemon >/dev/null") != 0) {
      if (marrowfen::testing::real_vault_required())
        FAIL() << "MARROWFEN_REQUIRE_REAL_VAULT=1 but dbus-run-session or gnome-keyring-daemon is missing";
      GTEST_SKIP() << "dbus-run-session and gnome-keyring-daemon are needed for a private keyring";
    }
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(test->test_suite_name()) + "." + test->name();
    TempDir scratch;
    std::filesystem::create_directories(scratch / "home");
    std::filesystem::create_directories(scratch / "run");
    std::filesystem::permissions(scratch / "run", std::filesystem::perms::owner_all);
    ScopedEnv inner(INNER_RUN, "1");
    ScopedEnv home("HOME", (scratch / "home").string());
    ScopedEnv run("XDG_RUNTIME_DIR", (scratch / "run").string());
    ScopedEnv data("XDG_DATA_HOME", (scratch / "home" / ".local" / "share").string());
    ScopedEnv display("DISPLAY", std::nullopt);
    ScopedEnv control("GNOME_KEYRING_CONTROL", std::nullopt);
    std::string config_option;
    if (!bus_config.empty()) {
      marrowfen::testing::write_file(scratch / "bus.conf", bus_config);
      config_option = "--config-file='" + (scratch / "bus.conf").string() + "' ";
    }
    const std::string command = "dbus-run-session " + config_option + "-- sh -c '" + prepare +
                                " exec \"$0\" --gtest_filter=\"$1\"' /proc/" + std::to_string(::getpid()) +
                                "/exe '" + filter + "'";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "inner run failed: " << command;
  }
};

TEST_F(VaultPrivateSessionTest, BusWithoutSecretService) {
  // A session bus that knows no activatable services at all.
  if (!inside()) {
    return run_inside("",
                      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                      "<busconfig>\n"
                      "  <type>session</type>\n"
                      "  <listen>unix:tmpdir=/tmp</listen>\n"
                      "  <auth>EXTERNAL</auth>\n"
                      "  <policy context=\"default\">\n"
                      "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                      "    <allow eavesdrop=\"true\"/>\n"
                      "    <allow own=\"*\"/>\n"
                      "  </policy>\n"
                      "</busconfig>\n");
  }
  auto vault = make_system_vault(std::chrono::seconds(10));
  expect_every_call_fails(*vault, "org.freedesktop.secrets");
}

TEST_F(VaultPrivateSessionTest, KeyringWithoutDefaultCollection) {
  if (!inside()) return run_inside("");
  auto vault = make_system_vault(std::chrono::seconds(10));
  expect_every_call_fails(*vault, "no default collection");
}

// The keyring is asked to unlock its locked default collection; with no
// display its prompt cannot show and ends dismissed, which the vault reports.
TEST_F(VaultPrivateSessionTest, LockedDefaultCollectionWhosePromptIsDismissed) {
  if (!inside()) {
    return run_inside("eval \"$(printf pw | gnome-keyring-daemon --unlock --components=secrets)\" >/dev/null;");
  }
  // Lock the default collection, which the keyring does without a prompt.
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr) << error->message;
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr) << (error ? error->message : "no default collection");
  GList* objects = g_list_append(nullptr, collection);
  const gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  ASSERT_EQ(locked, 1) << (error ? error->message : "not locked");
  ASSERT_TRUE(secret_collection_get_locked(collection));
  g_object_unref(collection);
  g_object_unref(service);

  auto vault = make_system_vault(std::chrono::seconds(10));
  expect_every_call_fails(*vault, "its unlock prompt was dismissed");
}

// A wallet with a password: kwalletd5 answers the unlock request with its
// password dialog, which nobody answers here. The prompt is dismissed at its
// time-out and the call fails, instead of waiting for ever.
TEST(VaultKWalletTest, PromptNobodyAnswersEndsAtItsTimeOut) {
  if (!marrowfen::testing::inside_private_kwallet())
    return marrowfen::testing::run_in_private_kwallet("wallet password");
  auto vault = make_system_vault(std::chrono::seconds(10), std::chrono::milliseconds(500));
  expect_every_call_fails(*vault, "unlock prompt was not answered within 500 ms");
}

}  // namespace
}  // namespace marrowfen::vault
