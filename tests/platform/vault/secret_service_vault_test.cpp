// The Secret Service vault over sessions that fail as a test tells them to: a
// failed session is retried on a fresh one a bounded number of times, a failure
// of the service itself is not, and an entry the service lists but no session
// could read is a failure of the vault, never an absent entry.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/vault/secret_service_vault.h"

namespace marrowfen::vault {
namespace {

// Where one session fails.
enum class Fault { None, Opening, Reading, Storing, Clearing, ServiceGone };

struct FakeService {
  std::map<std::pair<std::string, std::string>, std::string> entries;
  std::map<std::pair<std::string, std::string>, std::string> labels;
  // The fault of the n-th session opened; sessions beyond the list work.
  std::vector<Fault> faults;
  int opened = 0;
};

class FakeSession : public SecretSession {
 public:
  FakeSession(FakeService& service, Fault fault) : _service(service), _fault(fault) {
    if (fault == Fault::Opening) throw SessionFailure("Client public key size is invalid");
    if (fault == Fault::ServiceGone) throw VaultError("its unlock prompt was dismissed");
  }
  bool find(const std::string& service, const std::string& account) override {
    _key = {service, account};
    return _service.entries.count(_key) > 0;
  }
  std::string read_found() override {
    if (_fault == Fault::Reading) throw SessionFailure("Received invalid secret from the secret storage");
    return _service.entries.at(_key);
  }
  void store(const std::string& service, const std::string& account, const std::string& label,
             const std::string& secret) override {
    if (_fault == Fault::Storing) throw SessionFailure("Can't find session");
    _service.entries[{service, account}] = secret;
    _service.labels[{service, account}] = label;
  }
  bool clear(const std::string& service, const std::string& account) override {
    if (_fault == Fault::Clearing) throw SessionFailure("Can't find session");
    return _service.entries.erase({service, account}) > 0;
  }

 private:
  FakeService& _service;
  Fault _fault;
  std::pair<std::string, std::string> _key;
};

class FakeSessionVault : public SecretServiceVault {
 public:
  explicit FakeSessionVault(FakeService& service) : _service(service) {}

 protected:
  std::unique_ptr<SecretSession> open_session() override {
    const auto n = static_cast<std::size_t>(_service.opened++);
    return std::make_unique<FakeSession>(_service, n < _service.faults.size() ? _service.faults[n] : Fault::None);
  }

 private:
  FakeService& _service;
};

const std::string SERVICE = "Marrowfen Printer Connect";
const std::string ACCOUNT = "https://connect.example|42";

// What a call ended with: a value, no entry, or a failure of one kind.
struct Outcome {
  std::optional<std::string> value;
  std::string failure;  // "", "VaultError" or "EntryNotFound"
  int sessions = 0;
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& outcome, std::ostream* out) {
  *out << "{value " << (outcome.value ? "\"" + *outcome.value + "\"" : "none") << ", failure \""
       << outcome.failure << "\", sessions " << outcome.sessions << "}";
}

template <class Call>
Outcome outcome_of(FakeService& service, Call call) {
  Outcome outcome;
  try {
    outcome.value = call();
  } catch (const EntryNotFound&) {
    outcome.failure = "EntryNotFound";
  } catch (const VaultError&) {
    outcome.failure = "VaultError";
  }
  outcome.sessions = service.opened;
  return outcome;
}

struct FetchCase {
  std::string name;
  bool present;
  std::vector<Fault> faults;
  Outcome expected;
};

TEST(SecretServiceVaultTest, FetchRetriesFailedSessionsAndTellsAbsentFromUnreadable) {
  const std::vector<FetchCase> cases = {
      {"absent", false, {}, {std::nullopt, "", 1}},
      {"absent after a session that failed to open", false, {Fault::Opening}, {std::nullopt, "", 2}},
      {"present", true, {}, {"token", "", 1}},
      {"read on the third session", true, {Fault::Reading, Fault::Opening}, {"token", "", 3}},
      // Listed but never read: the vault failed, the entry is not missing.
      {"unreadable in every session", true, {Fault::Reading, Fault::Reading, Fault::Reading},
       {std::nullopt, "VaultError", SECRET_SERVICE_ATTEMPTS}},
      {"no session opens", true, {Fault::Opening, Fault::Opening, Fault::Opening},
       {std::nullopt, "VaultError", SECRET_SERVICE_ATTEMPTS}},
      // A dismissed prompt or a missing service is not tried again.
      {"the service itself fails", true, {Fault::ServiceGone}, {std::nullopt, "VaultError", 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service;
    if (c.present) service.entries[{SERVICE, ACCOUNT}] = "token";
    service.faults = c.faults;
    FakeSessionVault vault(service);
    EXPECT_EQ(outcome_of(service, [&] { return vault.fetch(SERVICE, ACCOUNT); }), c.expected);
  }
}

TEST(SecretServiceVaultTest, StoreRetriesFailedSessionsUnderTheServiceAndAccountLabel) {
  FakeService service;
  service.faults = {Fault::Storing, Fault::Opening};
  FakeSessionVault vault(service);
  vault.store(SERVICE, ACCOUNT, "token");
  EXPECT_EQ(service.opened, 3);
  const std::pair key(SERVICE, ACCOUNT);
  EXPECT_EQ(service.entries[key], "token");
  // KWallet shows the part before the first "/" as a folder.
  EXPECT_EQ(service.labels[key], "Marrowfen Printer Connect/https://connect.example|42");

  FakeService failing;
  failing.faults = {Fault::Storing, Fault::Storing, Fault::Storing};
  FakeSessionVault failing_vault(failing);
  EXPECT_EQ(outcome_of(failing, [&] { return (failing_vault.store(SERVICE, ACCOUNT, "token"), std::nullopt); }),
            (Outcome{std::nullopt, "VaultError", SECRET_SERVICE_ATTEMPTS}));
  EXPECT_TRUE(failing.entries.empty());
}

TEST(SecretServiceVaultTest, RemoveRetriesFailedSessionsAndReportsAnAbsentEntry) {
  FakeService service;
  service.entries[{SERVICE, ACCOUNT}] = "token";
  service.faults = {Fault::Clearing};
  FakeSessionVault vault(service);
  auto remove = [&] { return (vault.remove(SERVICE, ACCOUNT), std::optional<std::string>("removed")); };
  EXPECT_EQ(outcome_of(service, remove), (Outcome{"removed", "", 2}));
  EXPECT_TRUE(service.entries.empty());

  service.faults.clear();
  service.opened = 0;
  EXPECT_EQ(outcome_of(service, remove), (Outcome{std::nullopt, "EntryNotFound", 1}));
}

}  // namespace
}  // namespace marrowfen::vault
