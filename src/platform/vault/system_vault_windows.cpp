// The system credential vault on Windows: the Credential Manager. Each entry is
// a generic credential of the signed-in user, kept on this computer only
// (CRED_PERSIST_LOCAL_MACHINE: it does not roam to other computers), named as
// credential_target.h describes, with the account name as its user name. The
// secret is stored as its UTF-8 bytes, unchanged, so any text round-trips
// exactly.

#include <windows.h>
#include <wincred.h>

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

// The Credential Manager's calls are local and do not wait on other processes,
// so no time-out applies to them.
class CredentialManagerVault : public Vault {
 public:
  void store(const std::string& service, const std::string& account, const std::string& secret) override {
    std::wstring target = wide_name(credential_target_name(service, account));
    std::wstring user = wide_name(account);
    if (target.size() > CRED_MAX_GENERIC_TARGET_NAME_LENGTH)
      throw VaultError("The vault entry's name is too long for the Windows Credential Manager.");
    if (secret.size() > CREDENTIAL_BLOB_LIMIT)
      throw VaultError("The secret is " + std::to_string(secret.size()) +
                       " bytes long; the Windows Credential Manager holds at most " +
                       std::to_string(CREDENTIAL_BLOB_LIMIT) + " bytes.");
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    credential.CredentialBlobSize = static_cast<DWORD>(secret.size());
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(secret.data()));
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    // The user name is only shown; one too long for it is left out.
    if (user.size() <= CRED_MAX_USERNAME_LENGTH) credential.UserName = user.data();
    if (!::CredWriteW(&credential, 0)) fail(::GetLastError());
  }

  std::optional<std::string> fetch(const std::string& service, const std::string& account) override {
    const std::wstring target = wide_name(credential_target_name(service, account));
    wide_name(account);
    PCREDENTIALW credential = nullptr;
    if (!::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_NOT_FOUND) return std::nullopt;
      fail(error);
    }
    std::string secret(reinterpret_cast<const char*>(credential->CredentialBlob), credential->CredentialBlobSize);
    ::SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
    ::CredFree(credential);
    return secret;
  }

  void remove(const std::string& service, const std::string& account) override {
    const std::wstring target = wide_name(credential_target_name(service, account));
    wide_name(account);
    if (!::CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_NOT_FOUND)
        throw EntryNotFound("No vault entry for account '" + account + "' of service '" + service + "'.");
      fail(error);
    }
  }
};

}  // namespace

std::shared_ptr<Vault> make_system_vault(std::chrono::milliseconds, std::chrono::milliseconds) {
  return std::make_shared<CredentialManagerVault>();
}

}  // namespace marrowfen::vault
