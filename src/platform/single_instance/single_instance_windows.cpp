#include <windows.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>

#include "platform/single_instance/single_instance.h"
#include "platform/windows/utf16.h"

namespace marrowfen::instance {

namespace {

// The user's name as it may stand in an object name: characters other than
// letters, digits, '-' and '_' become '_'.
std::wstring user_part() {
  wchar_t buffer[257] = {};
  DWORD size = 257;
  std::wstring user = ::GetUserNameW(buffer, &size) ? std::wstring(buffer) : std::wstring(L"user");
  for (wchar_t& ch : user) {
    const bool plain = (ch >= L'a' && ch <= L'z') || (ch >= L'A' && ch <= L'Z') || (ch >= L'0' && ch <= L'9') ||
                       ch == L'-' || ch == L'_';
    if (!plain) ch = L'_';
  }
  return user;
}

bool send_show_request(const std::wstring& pipe_name) {
  const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(SHOW_REQUEST_WAIT * 1000);
  for (;;) {
    HANDLE pipe = ::CreateFileW(pipe_name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
      // The first copy may bring its window to the front only with leave.
      ::AllowSetForegroundWindow(ASFW_ANY);
      const char request[] = "show\n";
      DWORD written = 0;
      const bool sent = ::WriteFile(pipe, request, sizeof(request) - 1, &written, nullptr) != 0;
      ::CloseHandle(pipe);
      return sent;
    }
    if (::GetTickCount64() >= deadline) return false;
    if (::GetLastError() == ERROR_PIPE_BUSY) {
      ::WaitNamedPipeW(pipe_name.c_str(), 100);
    } else {
      ::Sleep(50);
    }
  }
}

}  // namespace

struct SingleInstance::Impl {
  HANDLE mutex = nullptr;
  std::wstring pipe_name;
  std::function<void()> on_show;
  std::atomic<bool> stopping{false};
  std::thread listener;

  ~Impl() {
    if (mutex != nullptr) ::CloseHandle(mutex);
  }

  // Serves one client at a time until `stopping`, which the destructor sets
  // before it connects once itself to end the wait.
  void listen() {
    while (!stopping.load()) {
      HANDLE pipe = ::CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_INBOUND,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                       1, 0, 64, 0, nullptr);
      if (pipe == INVALID_HANDLE_VALUE) return;
      const bool connected = ::ConnectNamedPipe(pipe, nullptr) != 0 || ::GetLastError() == ERROR_PIPE_CONNECTED;
      if (connected && !stopping.load()) {
        char buffer[16];
        DWORD read = 0;
        (void)::ReadFile(pipe, buffer, sizeof(buffer), &read, nullptr);
      }
      ::DisconnectNamedPipe(pipe);
      ::CloseHandle(pipe);
      if (connected && !stopping.load() && on_show) on_show();
    }
  }
};

SingleInstance::SingleInstance(std::shared_ptr<Impl> impl) : _impl(std::move(impl)) {}

SingleInstance::~SingleInstance() {
  if (_impl->listener.joinable()) {
    _impl->stopping.store(true);
    HANDLE pipe = ::CreateFileW(_impl->pipe_name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) ::CloseHandle(pipe);
    _impl->listener.join();
  }
}

std::unique_ptr<SingleInstance> SingleInstance::claim(const std::string& name, std::function<void()> on_show) {
  auto impl = std::make_shared<Impl>();
  const std::wstring object = windows::widen(name) + L"-" + user_part();
  impl->pipe_name = L"\\\\.\\pipe\\" + object;
  impl->mutex = ::CreateMutexW(nullptr, FALSE, (L"Local\\" + object).c_str());
  if (impl->mutex == nullptr) return std::make_unique<SingleInstance>(impl);
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    send_show_request(impl->pipe_name);
    return nullptr;
  }
  impl->on_show = std::move(on_show);
  impl->listener = std::thread([impl] { impl->listen(); });
  return std::make_unique<SingleInstance>(impl);
}

}  // namespace marrowfen::instance
