// Prints the secret of one generic credential of the Windows Credential
// Manager, for the end-to-end script: credential-probe.exe TARGET_NAME.
// Status 1 when there is no such credential.

#include <windows.h>
#include <wincred.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

int main() {
  int count = 0;
  wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!args || count != 2) {
    std::fputs("usage: credential-probe TARGET_NAME\n", stderr);
    return 2;
  }
  PCREDENTIALW credential = nullptr;
  if (!::CredReadW(args[1], CRED_TYPE_GENERIC, 0, &credential)) {
    std::fprintf(stderr, "credential-probe: no credential (error %lu)\n", ::GetLastError());
    return 1;
  }
  std::fwrite(credential->CredentialBlob, 1, credential->CredentialBlobSize, stdout);
  std::fputs("\n", stdout);
  ::CredFree(credential);
  return 0;
}
