/*
 * Builds the security attributes that new files and directories are created with. Each accessor
 * holds one static object, made on its first call: the constructor reads the user's SID from the
 * process token, writes an access list as SDDL text and has Windows turn that into a descriptor.
 * Callers share the returned pointer, which stays valid until the statics are destroyed at exit,
 * and must not free it. If the constructor throws, the static stays unmade and the next call tries
 * again.
 */
#include <windows.h>
#include <sddl.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/fs/private_security_windows.h"
#include "platform/windows/handle.h"
#include "platform/windows/utf16.h"

namespace marrowfen::files::detail {
namespace {

namespace fs = std::filesystem;
using windows::Handle;

// Full control for the signed-in user and SYSTEM, nobody else, and nothing
// inherited from the parent: what the Linux side gets with modes 0700 and
// 0600. A directory hands it on to what is created inside.
class PrivateSecurity {
 public:
  explicit PrivateSecurity(bool container, bool users_read = false) {
    const std::wstring user = user_sid();
    const std::wstring inherit = container ? L"OICI" : L"";
    // For a file and a user SID of S-1-5-21-7 this gives D:P(A;;FA;;;S-1-5-21-7)(A;;FA;;;SY); a
    // directory has OICI between the first two semicolons.
    std::wstring sddl = L"D:P(A;" + inherit + L";FA;;;" + user + L")(A;" + inherit + L";FA;;;SY)";
    if (users_read) sddl += L"(A;" + inherit + L";FR;;;BU)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
      throw fs::filesystem_error("cannot describe owner-only access", windows::last_error());
    // The attributes point at this descriptor without owning it, so both live in the same object.
    _descriptor.reset(descriptor);
    _attributes.nLength = sizeof _attributes;
    _attributes.lpSecurityDescriptor = descriptor;
    _attributes.bInheritHandle = FALSE;
  }
  SECURITY_ATTRIBUTES* attributes() { return &_attributes; }

 private:
  struct Free {
    void operator()(void* memory) const { ::LocalFree(memory); }
  };
  static std::wstring user_sid() {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw))
      throw fs::filesystem_error("cannot read the process's user", windows::last_error());
    Handle token(raw);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    // The call above has no buffer and serves only to learn the size, which varies with the SID.
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
      throw fs::filesystem_error("cannot read the process's user", windows::last_error());
    wchar_t* text = nullptr;
    // User.Sid points into buffer, so the text is made while buffer is alive.
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
      throw fs::filesystem_error("cannot read the process's user", windows::last_error());
    std::wstring sid(text);
    ::LocalFree(text);
    return sid;
  }
  std::unique_ptr<void, Free> _descriptor;
  SECURITY_ATTRIBUTES _attributes{};
};

}  // namespace

SECURITY_ATTRIBUTES* private_directory_security() {
  static PrivateSecurity security(true);
  return security.attributes();
}

SECURITY_ATTRIBUTES* private_file_security() {
  static PrivateSecurity security(false);
  return security.attributes();
}

SECURITY_ATTRIBUTES* shared_file_security() {
  static PrivateSecurity security(false, true);
  return security.attributes();
}

}  // namespace marrowfen::files::detail
