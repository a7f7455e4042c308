#pragma once
// An owned Windows kernel handle, closed on every path. Included only by the
// Windows files of the platform layer.

#include <windows.h>

namespace marrowfen::windows {

class Handle {
 public:
  explicit Handle(HANDLE handle) : _handle(handle) {}
  ~Handle() { close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return _handle; }
  bool valid() const { return _handle != INVALID_HANDLE_VALUE && _handle != nullptr; }
  // Closes now; false when the system reports a failure (for a file, a write
  // that did not reach it).
  bool close() {
    if (!valid()) return true;
    const bool closed = ::CloseHandle(_handle) != 0;
    _handle = INVALID_HANDLE_VALUE;
    return closed;
  }

 private:
  HANDLE _handle;
};

}  // namespace marrowfen::windows
