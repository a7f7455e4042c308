// The system credential vault on Windows: the Credential Manager. Each entry is
// a generic credential of the signed-in user, kept on this computer only
// (CRED_PERSIST_LOCAL_MACHINE: it does not roam to other computers), named as
// credential_target.h describes, with the account name as written as its user
// name. The secret is stored as its UTF-8 bytes, unchanged, so any text
// round-trips exactly.

#include <windows.h>
#include <wincred.h>

#include <optional>
#include <utility>

#include "platform/vault/credential_target.h"
#include "platform/vault/vault.h"
#include "platform/windows/utf16.h"

namespace marrowfen::vault {
namespace {

// The largest secret a generic credential holds: 5 × 512 bytes, as the Windows
// SDK defines CRED_MAX_CREDENTIAL_BLOB_SIZE (MinGW's headers still say 512).
constexpr std::size_t CREDENTIAL_BLOB_LIMIT = 5 * 512;

std::wstring wide_name(const std::string& name) {
  auto wide = windows::try_widen(name);
  if (!wide) throw VaultError("A vault service or account name is not valid UTF-8 text.");
  return *wide;
}

[[noreturn]] void fail(DWORD error) {
  throw VaultError("The credential vault failed: " + windows::error_text(error));
}

// One generic credential as read: its secret and the user name it shows.
struct Entry {
  std::string secret;
  std::wstring user;
};

std::optional<Entry> read_entry(const std::wstring& target) {
  PCREDENTIALW credential = nullptr;
  if (!::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_NOT_FOUND) return std::nullopt;
    fail(error);
  }
  Entry entry{std::string(reinterpret_cast<const char*>(credential->CredentialBlob), credential->CredentialBlobSize),
              credential->UserName ? std::wstring(credential->UserName) : std::wstring()};
  ::SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
  ::CredFree(credential);
  return entry;
}

void write_entry(const std::wstring& target, const std::wstring& user, const std::string& secret) {
  if (target.size() > CRED_MAX_GENERIC_TARGET_NAME_LENGTH)
    throw VaultError("The vault entry's name is too long for the Windows Credential Manager.");
  if (secret.size() > CREDENTIAL_BLOB_LIMIT)
    throw VaultError("The secret is " + std::to_string(secret.size()) +
                     " bytes long; the Windows Credential Manager holds at most " +
                     std::to_string(CREDENTIAL_BLOB_LIMIT) + " bytes.");
  std::wstring target_copy = target;
  std::wstring user_copy = user;
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = target_copy.data();
  credential.CredentialBlobSize = static_cast<DWORD>(secret.size());
  credential.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(secret.data()));
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  // The user name is only shown; one too long for it is left out.
  if (user_copy.size() <= CRED_MAX_USERNAME_LENGTH) credential.UserName = user_copy.data();
  if (!::CredWriteW(&credential, 0)) fail(::GetLastError());
}

// True when it was there.
bool delete_entry(const std::wstring& target) {
  if (::CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) return true;
  const DWORD error = ::GetLastError();
  if (error == ERROR_NOT_FOUND) return false;
  fail(error);
}

// Whether an entry showing `user` belongs to `account`. An entry without a user
// name (an account too long to show) is taken as the account's own.
bool belongs_to(const Entry& entry, const std::wstring& account) { return entry.user.empty() || entry.user == account; }

// The Credential Manager's calls are local and do not wait on other processes,
// so no time-out applies to them.
class CredentialManagerVault : public Vault {
 public:
  void store(const std::string& service, const std::string& account, const std::string& secret) override {
    const Names names = settle(service, account);
    write_entry(names.target, names.account, secret);
  }

  std::optional<std::string> fetch(const std::string& service, const std::string& account) override {
    const Names names = settle(service, account);
    auto entry = read_entry(names.target);
    if (!entry) return std::nullopt;
    return std::move(entry->secret);
  }

  void remove(const std::string& service, const std::string& account) override {
    const Names names = settle(service, account);
    if (!delete_entry(names.target))
      throw EntryNotFound("No vault entry for account '" + account + "' of service '" + service + "'.");
  }

 private:
  struct Names {
    std::wstring target;
    std::wstring account;
  };

  // Earlier versions named an entry by the account verbatim, so accounts that
  // differ only in case shared one entry (the one written last). Before any
  // access, the entry under the account's name is made its own: one that an
  // earlier version wrote for another account is moved to that account's name;
  // the account's own entry under its earlier name is moved to today's.
  Names settle(const std::string& service, const std::string& account) {
    Names names{wide_name(credential_target_name(service, account)), wide_name(account)};
    if (auto entry = read_entry(names.target); entry && !belongs_to(*entry, names.account)) {
      const std::wstring own = wide_name(credential_target_name(service, windows::narrow(entry->user)));
      if (!read_entry(own)) write_entry(own, entry->user, entry->secret);
      delete_entry(names.target);
    } else if (entry) {
      return names;
    }
    const std::wstring earlier = wide_name(earlier_credential_target_name(service, account));
    if (earlier == names.target) return names;
    if (auto entry = read_entry(earlier); entry && !entry->user.empty() && entry->user == names.account) {
      write_entry(names.target, names.account, entry->secret);
      delete_entry(earlier);
    }
    return names;
  }
};

}  // namespace

std::shared_ptr<Vault> make_system_vault(std::chrono::milliseconds, std::chrono::milliseconds) {
  return std::make_shared<CredentialManagerVault>();
}

}  // namespace marrowfen::vault
