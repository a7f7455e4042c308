// What every system's UdpSocket shares: ownership of the handle.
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

}  // namespace marrowfen::udp
