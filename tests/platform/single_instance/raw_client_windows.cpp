/*
 * Opens the named pipe that belongs to the current identity for writing, retrying while it is
 * absent or busy; INVALID_HANDLE_VALUE marks the unconnected state that send() and close() check.
 */
#include <windows.h>

#include "platform/windows/instance_identity.h"
#include "raw_client.h"

namespace marrowfen::instance::testing {

struct RawClient::Impl {
  HANDLE pipe = INVALID_HANDLE_VALUE;
};

RawClient::RawClient(const std::string& name) : _impl(std::make_unique<Impl>()) {
  const auto me = windows::current_instance_identity();
  if (!me) return;
  const std::wstring path = windows::instance_pipe_path(name, *me);
  const ULONGLONG deadline = ::GetTickCount64() + 2000;
  while (::GetTickCount64() < deadline) {
    _impl->pipe = ::CreateFileW(path.c_str(), GENERIC_WRITE | READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (_impl->pipe != INVALID_HANDLE_VALUE) return;
    // Busy means the pipe exists with no free instance, which WaitNamedPipeW can wait for; with no
    // pipe at all it would return at once, so the other branch sleeps.
    if (::GetLastError() == ERROR_PIPE_BUSY) {
      ::WaitNamedPipeW(path.c_str(), 100);
    } else {
      ::Sleep(20);
    }
  }
}

RawClient::~RawClient() { close(); }

bool RawClient::connected() const { return _impl->pipe != INVALID_HANDLE_VALUE; }

bool RawClient::send(std::string_view text) {
  DWORD written = 0;
  return connected() && ::WriteFile(_impl->pipe, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
         written == text.size();
}

void RawClient::close() {
  if (connected()) ::CloseHandle(_impl->pipe);
  _impl->pipe = INVALID_HANDLE_VALUE;
}

}  // namespace marrowfen::instance::testing
