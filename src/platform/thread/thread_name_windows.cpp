#include <windows.h>
#include <pthread.h>

#include "platform/thread/thread_name.h"
#include "platform/windows/utf16.h"

namespace marrowfen::threads {
namespace {

void describe(HANDLE thread, const std::string& name) {
  // SetThreadDescription exists from Windows 10 1607 on: looked up at run time
  // so that the program still starts on older systems.
  using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = [] {
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    return kernel ? reinterpret_cast<SetThreadDescriptionFunction>(
                        reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")))
                  : nullptr;
  }();
  if (!set_description || !thread) return;
  if (auto wide = windows::try_widen(name)) set_description(thread, wide->c_str());
}

}  // namespace

void set_current_thread_name(const std::string& name) { describe(::GetCurrentThread(), name); }

void set_thread_name(std::thread& thread, const std::string& name) {
  // MinGW's std::thread runs on winpthreads, which knows the system's handle.
  describe(pthread_gethandle(thread.native_handle()), name);
}

}  // namespace marrowfen::threads
