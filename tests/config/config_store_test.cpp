#include "config/config_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/vault/memory_vault.h"
#include "support/system.h"
#include "support/test_support.h"
#include "support/vault_support.h"

namespace marrowfen::config {
namespace {

namespace fs = std::filesystem;
using marrowfen::testing::read_file;
using marrowfen::testing::ScopedEnv;
using marrowfen::testing::ScopedMemoryVault;
using marrowfen::testing::TempDir;
using marrowfen::testing::write_file;

// The message of the ConfigError that `call` throws, or a note that it threw none.
std::string config_error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const ConfigError& error) {
    return error.what();
  }
  return "(no ConfigError)";
}

// The lines joined by the platform's line end (CR LF on Windows, LF elsewhere),
// with none after the last.
std::string lines(std::initializer_list<const char*> parts) {
  std::string text;
  for (const char* part : parts) text += (text.empty() ? "" : sysinfo::line_end()) + std::string(part);
  return text;
}

// A store in a private directory that does not exist yet, with an in-memory vault.
class ConfigStoreTest : public ::testing::Test {
 protected:
  TempDir temp;
  fs::path dir = temp / "nested" / "Marrowfen Connect";
  ScopedEnv config_dir_env{"MARROWFEN_CONNECT_CONFIG_DIR", sysinfo::path_to_utf8(dir)};
  ScopedMemoryVault vault;

  fs::path config_file() const { return dir / "config.json"; }
  fs::path remembered_file() const { return dir / "remembered-login.json"; }

  const AgentConfig sample{"https://connect.example", "agent-7", "Lager S\u00fcd \U0001D504", "wh-1",
                           "ops@example.com", "admin"};
};

TEST_F(ConfigStoreTest, SaveWritesTheFileByteForByteAndLoadReadsItBack) {
  sample.save("tok-123");

  // Non-ASCII as lower-case \u escapes, beyond U+FFFF as a surrogate pair, no
  // line end after the closing brace.
  EXPECT_EQ(read_file(config_file()),
            lines({"{",
                   "  \"server_url\": \"https://connect.example\",",
                   "  \"agent_id\": \"agent-7\",",
                   "  \"warehouse\": \"Lager S\\u00fcd \\ud835\\udd04\",",
                   "  \"warehouse_id\": \"wh-1\",",
                   "  \"account_email\": \"ops@example.com\",",
                   "  \"role\": \"admin\"",
                   "}"}));
  EXPECT_FALSE(fs::exists(dir / "config.tmp"));

  EXPECT_EQ(AgentConfig::load(), sample);
  EXPECT_EQ(sample.token(), "tok-123");
  // The token lives in the vault under "{server_url}|{agent_id}", never in the file.
  EXPECT_EQ(vault->fetch(SERVICE_NAME, "https://connect.example|agent-7"), "tok-123");
}

TEST_F(ConfigStoreTest, SaveReplacesTheFileTheStaleTemporaryAndTheToken) {
  sample.save("old-token");
  fs::create_directories(dir);
  write_file(dir / "config.tmp", "half-written garbage");

  AgentConfig changed = sample;
  changed.warehouse = "North";
  changed.save("new-token");

  EXPECT_EQ(AgentConfig::load(), changed);
  EXPECT_EQ(changed.token(), "new-token");
  EXPECT_FALSE(fs::exists(dir / "config.tmp"));
}

TEST_F(ConfigStoreTest, SaveWhoseVaultFailsLeavesTheNewFileAndRaisesTheVaultError) {
  sample.save("old-token");
  AgentConfig changed = sample;
  changed.role = "operator";
  vault->set_fail(true);

  EXPECT_THROW(changed.save("new-token"), vault::VaultError);

  EXPECT_EQ(AgentConfig::load(), changed);
  vault->set_fail(false);
  EXPECT_EQ(sample.token(), "old-token");
}

// The directories it creates and the files it writes are the user's alone,
// whatever the process's umask allows.
TEST_F(ConfigStoreTest, DirectoryAndFilesAreOwnerOnly) {
  if (!testing::has_posix_files()) GTEST_SKIP() << "no POSIX permission bits on this system";
  const mode_t previous = ::umask(022);
  sample.save("tok");
  RememberedLogin{"a@b", "pc"}.save("pw");
  ::umask(previous);

  const auto mode = [](const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; };
  EXPECT_EQ(mode(dir), fs::perms::owner_all);
  EXPECT_EQ(mode(dir.parent_path()), fs::perms::owner_all);  // created on the way
  EXPECT_EQ(mode(temp.path()), fs::perms::owner_all);        // made by the test: left as it is
  EXPECT_EQ(mode(config_file()), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode(remembered_file()), fs::perms::owner_read | fs::perms::owner_write);

  // A directory that exists keeps its mode; the file written into it is still private.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  sample.save("tok");
  EXPECT_EQ(mode(dir), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_EQ(mode(config_file()), fs::perms::owner_read | fs::perms::owner_write);
}

// A link planted where the temporary file was written leads nowhere: the save
// never writes through a symlink.
TEST_F(ConfigStoreTest, SaveNeverWritesThroughASymlink) {
  if (!testing::has_posix_files()) GTEST_SKIP() << "no symbolic links for a plain user on this system";
  fs::create_directories(dir);
  write_file(temp / "victim", "precious");
  fs::create_symlink(temp / "victim", dir / "config.tmp");
  fs::create_symlink(temp / "victim", dir / "remembered-login.tmp");

  sample.save("tok");
  RememberedLogin{"a@b", "pc"}.save("pw");

  EXPECT_EQ(read_file(temp / "victim"), "precious");
  EXPECT_EQ(AgentConfig::load(), sample);
  EXPECT_FALSE(fs::is_symlink(config_file()));
}

// Two writers at once (the desktop's sign-in and a `login` in a terminal) each
// finish whole: no save fails, no temporary file is left, and config.json names
// an agent whose token is stored.
TEST_F(ConfigStoreTest, ConcurrentSavesEachFinishWhole) {
  constexpr int SAVES = 15;
  std::atomic<int> failures{0};
  std::string first_failure;
  std::mutex failure_mutex;
  auto writer = [&](const std::string& agent) {
    for (int i = 0; i < SAVES; ++i) {
      AgentConfig config = sample;
      config.agent_id = agent + "-" + std::to_string(i);
      try {
        config.save("token of " + config.agent_id);
      } catch (const std::exception& error) {
        if (failures++ == 0) {
          std::lock_guard lock(failure_mutex);
          first_failure = error.what();
        }
      }
    }
  };
  std::thread a(writer, "a");
  std::thread b(writer, "b");
  a.join();
  b.join();

  EXPECT_EQ(failures, 0) << first_failure;
  const AgentConfig stored = AgentConfig::load();
  EXPECT_EQ(stored.token(), "token of " + stored.agent_id);
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir), {}), std::vector<fs::path>{config_file()});
}

TEST_F(ConfigStoreTest, FileSystemFailuresAreOsErrors) {
  // A config.json that cannot be read is no "bad JSON".
  fs::create_directories(config_file());
  EXPECT_THROW(AgentConfig::load(), fs::filesystem_error);

  // A directory that cannot be created: the token is not stored either.
  write_file(temp / "plain-file", "");
  ScopedEnv blocked("MARROWFEN_CONNECT_CONFIG_DIR", sysinfo::path_to_utf8(temp / "plain-file" / "sub"));
  EXPECT_THROW(sample.save("tok"), fs::filesystem_error);
  EXPECT_EQ(vault->fetch(SERVICE_NAME, sample.credential_key()), std::nullopt);
}

// The new file cannot be moved into place (a directory holds its name): the
// save fails as an OS error before the vault step, so the earlier secret stays
// and what holds the name is left as it was.
TEST_F(ConfigStoreTest, SaveWhoseMoveFailsKeepsTheEarlierSecretAndStoresNone) {
  AgentConfig changed = sample;
  changed.warehouse = "North";
  const RememberedLogin login{"a@b", "pc"};
  const struct {
    const char* name;
    fs::path file;
    std::function<void(const std::string&)> save;
    std::string vault_account;
  } cases[] = {
      {"agent configuration", config_file(), [&](const std::string& token) { changed.save(token); },
       sample.credential_key()},
      {"remembered login", remembered_file(), [&](const std::string& password) { login.save(password); },
       REMEMBERED_PASSWORD_KEY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.save("earlier-secret");
    fs::remove(c.file);
    fs::create_directories(c.file);
    write_file(c.file / "inside", "kept");

    EXPECT_THROW(c.save("new-secret"), fs::filesystem_error);

    EXPECT_EQ(vault->fetch(SERVICE_NAME, c.vault_account), "earlier-secret");
    EXPECT_TRUE(fs::is_directory(c.file));
    EXPECT_EQ(read_file(c.file / "inside"), "kept");
  }
}

TEST_F(ConfigStoreTest, ClearRemovesFileAndTokenAndMayBeRepeated) {
  // On a store that holds nothing: no failure, and no directory made.
  sample.clear();
  EXPECT_FALSE(fs::exists(dir));

  sample.save("tok");
  sample.clear();
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_EQ(vault->fetch(SERVICE_NAME, sample.credential_key()), std::nullopt);
  sample.clear();

  EXPECT_EQ(config_error_of([] { AgentConfig::load(); }), NOT_SIGNED_IN);
}

TEST_F(ConfigStoreTest, ClearWhoseVaultFailsKeepsTheFile) {
  sample.save("tok");
  vault->set_fail(true);

  EXPECT_THROW(sample.clear(), vault::VaultError);
  EXPECT_TRUE(fs::exists(config_file()));
}

TEST_F(ConfigStoreTest, TokenFailuresUseTheFixedMessages) {
  sample.save("tok");

  vault->remove(SERVICE_NAME, sample.credential_key());
  EXPECT_EQ(AgentConfig::load(), sample);  // loading never needs the token
  EXPECT_EQ(config_error_of([&] { sample.token(); }), CREDENTIAL_MISSING);

  vault->store(SERVICE_NAME, sample.credential_key(), "");
  EXPECT_EQ(config_error_of([&] { sample.token(); }), CREDENTIAL_MISSING);

  vault->set_fail(true);
  EXPECT_EQ(config_error_of([&] { sample.token(); }), VAULT_UNAVAILABLE);
}

TEST_F(ConfigStoreTest, LoadTakesMembersAsTheyStand) {
  struct Case {
    const char* name;
    std::string file;
    AgentConfig expected;
  };
  const std::vector<Case> cases = {
      {"only the required members", R"({"server_url": "https://a", "agent_id": "7"})", {"https://a", "7", "", "", "", ""}},
      {"missing role, extra member",
       R"({"server_url": "https://a", "agent_id": "7", "warehouse": "W", "warehouse_id": "1",
           "account_email": "e@x", "extra": {"ignored": true}})",
       {"https://a", "7", "W", "1", "e@x", ""}},
      {"non-string values as text",
       R"({"server_url": "https://a/", "agent_id": 42, "warehouse": null, "warehouse_id": 3.5, "role": false})",
       {"https://a/", "42", "", "3.5", "", "false"}},
      {"escapes and raw UTF-8", "{\"server_url\": \"h\", \"agent_id\": \"a\", \"warehouse\": \"\\u00e5 \xC3\xA5\"}",
       {"h", "a", "\u00e5 \u00e5", "", "", ""}},
  };
  fs::create_directories(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(config_file(), c.file);
    EXPECT_EQ(AgentConfig::load(), c.expected);
  }
}

// Bad files fail clearly and change nothing, for both records.
TEST_F(ConfigStoreTest, BadFilesFailClearlyAndChangeNothing) {
  struct Case {
    const char* name;
    std::string file;
    std::string missing_member;  // empty: a ValueError is expected
  };
  const std::vector<Case> cases = {
      {"not UTF-8", "{\"server_url\": \"\xFF\", \"agent_id\": \"a\"}", ""},
      {"not JSON", "{\"server_url\": ", ""},
      {"empty file", "", ""},
      {"an array", R"(["server_url", "agent_id"])", ""},
      {"a string", R"("server_url")", ""},
      {"no server_url", R"({"agent_id": "a"})", "server_url"},
      {"no agent_id", R"({"server_url": "https://a"})", "agent_id"},
  };
  fs::create_directories(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(config_file(), c.file);
    if (c.missing_member.empty()) {
      EXPECT_THROW(AgentConfig::load(), ValueError);
    } else {
      try {
        AgentConfig::load();
        ADD_FAILURE() << "no KeyError";
      } catch (const KeyError& error) {
        EXPECT_EQ(error.key(), c.missing_member);
      }
    }
    EXPECT_EQ(read_file(config_file()), c.file);

    write_file(remembered_file(), c.file);
    if (c.missing_member.empty()) {
      EXPECT_THROW(RememberedLogin::load(), ValueError);
    }
    EXPECT_EQ(read_file(remembered_file()), c.file);
  }
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir), {}).size(), 2u);
}

TEST_F(ConfigStoreTest, RememberedLoginRoundTrip) {
  const RememberedLogin login{"m\u00e4rta@example.com", "Desk 12"};
  login.save("pa\u00df");

  EXPECT_EQ(read_file(remembered_file()),
            lines({"{",
                   "  \"email\": \"m\\u00e4rta@example.com\",",
                   "  \"computer_name\": \"Desk 12\"",
                   "}"}));
  EXPECT_FALSE(fs::exists(dir / "remembered-login.tmp"));
  EXPECT_EQ(RememberedLogin::load(), login);
  EXPECT_EQ(login.password(), "pa\u00df");
  EXPECT_EQ(vault->fetch(SERVICE_NAME, REMEMBERED_PASSWORD_KEY), "pa\u00df");

  RememberedLogin::clear();
  EXPECT_FALSE(fs::exists(remembered_file()));
  EXPECT_EQ(RememberedLogin::load(), RememberedLogin{});
  EXPECT_EQ(login.password(), "");
  RememberedLogin::clear();
}

TEST_F(ConfigStoreTest, RememberedLoginLoadsMembersOfNoValueAsEmpty) {
  struct Case {
    std::string email_json;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"null", ""},  {"false", ""},        {"0", ""},   {"\"\"", ""},   {"[]", ""},
      {"{}", ""},    {"\"a@b\"", "a@b"}, {"17", "17"}, {"\"0\"", "0"},
  };
  fs::create_directories(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email_json);
    write_file(remembered_file(), "{\"email\": " + c.email_json + ", \"computer_name\": \"pc\"}");
    EXPECT_EQ(RememberedLogin::load(), (RememberedLogin{c.expected, "pc"}));
  }
  write_file(remembered_file(), "{}");
  EXPECT_EQ(RememberedLogin::load(), RememberedLogin{});
}

TEST_F(ConfigStoreTest, RememberedLoginVaultFailures) {
  const RememberedLogin login{"a@b", "pc"};
  EXPECT_EQ(login.password(), "");  // nothing stored yet

  vault->set_fail(true);
  EXPECT_EQ(config_error_of([&] { login.password(); }), VAULT_UNAVAILABLE);
  EXPECT_THROW(login.save("pw"), vault::VaultError);
  EXPECT_EQ(RememberedLogin::load(), login);  // the file went first
  EXPECT_THROW(RememberedLogin::clear(), vault::VaultError);
  EXPECT_TRUE(fs::exists(remembered_file()));
}

TEST_F(ConfigStoreTest, ReadingAndClearingNeverCreateTheDirectory) {
  EXPECT_EQ(config_error_of([] { AgentConfig::load(); }), NOT_SIGNED_IN);
  EXPECT_EQ(RememberedLogin::load(), RememberedLogin{});
  sample.clear();
  RememberedLogin::clear();
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace marrowfen::config
