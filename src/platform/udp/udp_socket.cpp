// What every system's UdpSocket shares: ownership of the handle, and the test hook.
#include <memory>
#include <mutex>
#include <utility>

#include "platform/udp/udp_socket.h"

namespace marrowfen::udp {

UdpSocket::~UdpSocket() { close(); }

UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : _fd(std::exchange(other._fd, CLOSED)), _buffer(std::move(other._buffer)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    close();
    _fd = std::exchange(other._fd, CLOSED);
    _buffer = std::move(other._buffer);
  }
  return *this;
}

namespace {

std::mutex hook_mutex;
std::shared_ptr<const TestHook> installed_hook;

}  // namespace

void set_test_hook(TestHook hook) {
  std::shared_ptr<const TestHook> next = hook ? std::make_shared<const TestHook>(std::move(hook)) : nullptr;
  std::lock_guard lock(hook_mutex);
  installed_hook = std::move(next);
}

namespace detail {

void consult_test_hook(const OperationCall& call) {
  std::shared_ptr<const TestHook> hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = installed_hook;
  }
  if (!hook) return;
  if (const std::error_code failure = (*hook)(call)) throw std::system_error(failure);
}

}  // namespace detail

}  // namespace marrowfen::udp
