// The Windows Credential Manager binding as an administrator sees it: a
// generic credential named "<service>/<account>" holding the secret's UTF-8
// bytes, and the answers that count as an absent entry.

#include <windows.h>
#include <wincred.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/vault/credential_target.h"
#include "platform/vault/vault.h"
#include "platform/windows/utf16.h"
#include "support/vault_support.h"

namespace marrowfen::vault {
namespace {

using marrowfen::testing::unique_vault_account;

const std::string SERVICE = "Marrowfen Connect vault test";

class CredentialManagerTest : public ::testing::Test {
 protected:
  // Runs after failed assertions too. A test that left no entry makes remove throw, which is
  // swallowed so that cleaning up cannot fail the test.
  void TearDown() override {
    try {
      vault->remove(SERVICE, account);
    } catch (const VaultError&) {
    }
  }
  std::shared_ptr<Vault> vault = make_system_vault();
  std::string account = unique_vault_account("https://print.example|agent");
};

TEST_F(CredentialManagerTest, EntryIsAGenericCredentialUnderTheDocumentedName) {
  // Covers UTF-8 sequences of two, three and four bytes; the last character is spelled as raw
  // bytes, ce a3.
  const std::string secret = "t\u00f6k\u00e9n \u6771 \U0001F5A8 \xce\xa3";
  vault->store(SERVICE, account, secret);

  const std::wstring target = windows::widen(SERVICE + "/" + account);
  PCREDENTIALW credential = nullptr;
  // CredReadW allocates the result, which CredFree must release. The assertion ends the test on
  // failure, before the null pointer could be read.
  ASSERT_TRUE(::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) << ::GetLastError();
  EXPECT_EQ(std::wstring(credential->UserName), windows::widen(account));
  EXPECT_EQ(credential->Persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
  // The blob is counted in bytes and need not end in a zero, so the string is built from pointer
  // and size.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(credential->CredentialBlob), credential->CredentialBlobSize),
            secret);
  ::CredFree(credential);

  EXPECT_EQ(vault->fetch(SERVICE, account), secret);
}

TEST_F(CredentialManagerTest, AnyBytesRoundTripExactly) {
  std::string bytes;
  // The counter is an int because a char could never reach 256. The string starts with a zero byte
  // and is not valid UTF-8 as a whole.
  for (int c = 0; c < 256; ++c) bytes += static_cast<char>(c);
  vault->store(SERVICE, account, bytes);
  EXPECT_EQ(vault->fetch(SERVICE, account), bytes);
  vault->store(SERVICE, account, "");
  // An empty secret is still an entry: fetch gives an empty string, not nullopt.
  EXPECT_EQ(vault->fetch(SERVICE, account), "");
}

TEST_F(CredentialManagerTest, AbsentEntries) {
  EXPECT_EQ(vault->fetch(SERVICE, account), std::nullopt);
  EXPECT_THROW(vault->remove(SERVICE, account), EntryNotFound);
}

TEST_F(CredentialManagerTest, SecretsBeyondTheLimitFailClearlyAndStoreNothing) {
  const std::string largest(2560, 'x');
  vault->store(SERVICE, account, largest);
  EXPECT_EQ(vault->fetch(SERVICE, account), largest);

  try {
    // One byte over the limit, 2560 + 1 = 2561, which is the length the message must name.
    vault->store(SERVICE, account, largest + "y");
    ADD_FAILURE() << "no VaultError";
  } catch (const EntryNotFound&) {
    ADD_FAILURE() << "reported as an absent entry";
  } catch (const VaultError& error) {
    EXPECT_EQ(std::string(error.what()),
              "The secret is 2561 bytes long; the Windows Credential Manager holds at most 2560 bytes.");
  }
  // The earlier secret is still there, so the refused store neither cut nor replaced it.
  EXPECT_EQ(vault->fetch(SERVICE, account), largest);
}

TEST_F(CredentialManagerTest, NamesThatAreNotUtf8AreVaultFailures) {
  // The byte ff never occurs in UTF-8, and c3 in the next line needs a continuation byte but is
  // followed by a space.
  EXPECT_THROW(vault->fetch(SERVICE, "bad \xff name"), VaultError);
  EXPECT_THROW(vault->store("bad \xc3 service", account, "x"), VaultError);
}

}  // namespace
}  // namespace marrowfen::vault
