#include <windows.h>

#include "platform/thread/thread_name.h"
#include "platform/windows/utf16.h"

namespace marrowfen::threads {

void set_current_thread_name(const std::string& name) {
  // SetThreadDescription exists from Windows 10 1607 on: looked up at run time
  // so that the program still starts on older systems.
  using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = [] {
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    return kernel ? reinterpret_cast<SetThreadDescriptionFunction>(
                        reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")))
                  : nullptr;
  }();
  if (!set_description) return;
  if (auto wide = windows::try_widen(name)) set_description(::GetCurrentThread(), wide->c_str());
}

}  // namespace marrowfen::threads
