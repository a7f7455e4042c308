#pragma once
// A credential vault over the freedesktop.org Secret Service (GNOME Keyring,
// KWallet), apart from how the service is reached: what survives a failed
// session, and how an absent entry differs from one that cannot be read.
//
// Every operation runs in a fresh session with the service. Some services fail
// single sessions now and then (KWallet's daemon mismatches the session keys of
// about one in seventy), so a session that fails is given up and the operation
// tried again on a new one, SECRET_SERVICE_ATTEMPTS times in all. An entry is
// looked up by its attributes first, without its secret: only an entry the
// service does not list is absent; one it lists but whose secret no session
// could read is a failure of the vault.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/vault/vault.h"

namespace marrowfen::vault {

// Sessions tried for one operation before it fails.
inline constexpr int SECRET_SERVICE_ATTEMPTS = 3;

// This one session failed (its keys did not match, the service lost it, a
// secret came back garbled); a fresh session may succeed.
class SessionFailure : public VaultError {
 public:
  using VaultError::VaultError;
};

// One session with the service, the default collection already unlocked.
// Methods throw SessionFailure when the session fails, VaultError otherwise.
class SecretSession {
 public:
  virtual ~SecretSession() = default;
  // Looks the entry up by its attributes, without its secret.
  virtual bool find(const std::string& service, const std::string& account) = 0;
  // The secret of the entry that find() found.
  virtual std::string read_found() = 0;
  // Stores or replaces the entry in the default collection.
  virtual void store(const std::string& service, const std::string& account, const std::string& label,
                     const std::string& secret) = 0;
  // Deletes the entry; false when there was none.
  virtual bool clear(const std::string& service, const std::string& account) = 0;
};

class SecretServiceVault : public Vault {
 public:
  explicit SecretServiceVault(int attempts = SECRET_SERVICE_ATTEMPTS) : _attempts(attempts) {}

  void store(const std::string& service, const std::string& account, const std::string& secret) override;
  std::optional<std::string> fetch(const std::string& service, const std::string& account) override;
  void remove(const std::string& service, const std::string& account) override;

 protected:
  // A new session, with the default collection unlocked (the service's own
  // prompt shown where it needs one). Throws VaultError when the service cannot
  // be used at all (no bus, no service, no default collection, a dismissed
  // prompt, no answer in time), SessionFailure when only this session failed.
  virtual std::unique_ptr<SecretSession> open_session() = 0;
  // Throws VaultError for names the service cannot carry. All pass by default.
  virtual void check_names(const std::string& service, const std::string& account) const;

 private:
  template <class Result>
  Result _in_sessions(const std::function<Result(SecretSession&)>& operation);

  int _attempts;
};

// The label an entry is stored with: "<service>/<account>", as the Credential
// Manager names it (credential_target.h). KWallet's own manager splits a label
// at its first "/" into a folder and an entry, so the entries appear in a
// folder named after the service, under their account names.
std::string secret_service_label(const std::string& service, const std::string& account);

}  // namespace marrowfen::vault
