// Writes one generic credential of the Windows Credential Manager, as the
// program keeps its token, for the installer's test:
//   credential-writer.exe TARGET_NAME SECRET
#include <windows.h>
#include <wincred.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

int main() {
  int count = 0;
  wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!args || count != 3) {
    std::fputs("usage: credential-writer TARGET_NAME SECRET\n", stderr);
    return 2;
  }
  // Stored as its UTF-8 bytes, as the program stores a token.
  std::string secret(::WideCharToMultiByte(CP_UTF8, 0, args[2], -1, nullptr, 0, nullptr, nullptr), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, args[2], -1, secret.data(), static_cast<int>(secret.size()), nullptr, nullptr);
  secret.pop_back();
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = args[1];
  credential.CredentialBlobSize = static_cast<DWORD>(secret.size());
  credential.CredentialBlob = reinterpret_cast<BYTE*>(secret.data());
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  credential.UserName = args[1];
  if (!::CredWriteW(&credential, 0)) {
    std::fprintf(stderr, "credential-writer: CredWriteW failed (error %lu)\n", ::GetLastError());
    return 1;
  }
  return 0;
}
