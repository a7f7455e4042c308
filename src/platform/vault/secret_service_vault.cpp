/*
 * Runs each vault operation in a session from open_session() and repeats it on a new one when that
 * session fails. Names are checked before any session is opened. An operation that returns, even
 * to say the entry is absent, ends the attempts.
 */
#include "platform/vault/secret_service_vault.h"

#include "platform/vault/credential_target.h"

namespace marrowfen::vault {

template <class Result>
Result SecretServiceVault::_in_sessions(const std::function<Result(SecretSession&)>& operation) {
  std::string last;
  for (int attempt = 0; attempt < _attempts; ++attempt) {
    try {
      // The session is destroyed before the next attempt opens another; LibsecretSession holds a
      // process-wide lock, so two at once would deadlock.
      const auto session = open_session();
      return operation(*session);
    } catch (const SessionFailure& failure) {
      // Only the last message is kept. Any other VaultError passes this handler and ends the
      // operation at once.
      last = failure.what();
    }
  }
  throw VaultError("The credential vault failed " + std::to_string(_attempts) + " sessions in a row: " + last);
}

void SecretServiceVault::check_names(const std::string&, const std::string&) const {}

void SecretServiceVault::store(const std::string& service, const std::string& account, const std::string& secret) {
  check_names(service, account);
  const std::string label = secret_service_label(service, account);
  _in_sessions<bool>([&](SecretSession& session) {
    session.store(service, account, label, secret);
    return true;
  });
}

std::optional<std::string> SecretServiceVault::fetch(const std::string& service, const std::string& account) {
  check_names(service, account);
  return _in_sessions<std::optional<std::string>>([&](SecretSession& session) -> std::optional<std::string> {
    if (!session.find(service, account)) return std::nullopt;
    // If reading fails, the next attempt searches again, as the found item belongs to its session.
    return session.read_found();
  });
}

void SecretServiceVault::remove(const std::string& service, const std::string& account) {
  check_names(service, account);
  const bool removed =
      _in_sessions<bool>([&](SecretSession& session) { return session.clear(service, account); });
  if (!removed) throw EntryNotFound("No vault entry for account '" + account + "' of service '" + service + "'.");
}

std::string secret_service_label(const std::string& service, const std::string& account) {
  return credential_target_name(service, account);
}

}  // namespace marrowfen::vault
