#include "platform/udp/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <utility>

namespace marrowfen::udp {
namespace {

[[noreturn]] void throw_errno(int code) { throw std::system_error(code, std::system_category()); }

sockaddr_in make_address(const std::string& address, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Tested before the cast to 16 bits, which would turn 65616 into port 80.
  if (port < 0 || port > 65535) throw_errno(EINVAL);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // inet_pton returns 0 for text it cannot parse and leaves errno alone, hence the fixed EINVAL.
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) throw_errno(EINVAL);
  return sa;
}

void set_int_option(std::intptr_t fd, int level, int name, int value) {
  if (::setsockopt(static_cast<int>(fd), level, name, &value, sizeof value) != 0) throw_errno(errno);
}

}  // namespace

UdpSocket::UdpSocket() {
  _fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (_fd < 0) {
    _fd = CLOSED;
    throw_errno(errno);
  }
}

void UdpSocket::close() noexcept {
  if (_fd != CLOSED) {
    ::close(static_cast<int>(_fd));
    // Keeps a second call, such as the destructor's, from closing a number the system has since
    // reused.
    _fd = CLOSED;
  }
}

void UdpSocket::set_broadcast(bool enabled) { set_int_option(_fd, SOL_SOCKET, SO_BROADCAST, enabled ? 1 : 0); }

void UdpSocket::set_reuse_address(bool enabled) { set_int_option(_fd, SOL_SOCKET, SO_REUSEADDR, enabled ? 1 : 0); }

void UdpSocket::set_receive_timeout(double seconds) {
  detail::consult_test_hook({Operation::SetReceiveTimeout, {}, 0, seconds});
  if (!(seconds >= 0)) throw_errno(EINVAL);
  timeval tv{};
  double whole = std::floor(seconds);
  tv.tv_sec = static_cast<time_t>(whole);
  tv.tv_usec = static_cast<suseconds_t>((seconds - whole) * 1e6);
  if (tv.tv_sec == 0 && tv.tv_usec == 0 && seconds > 0) tv.tv_usec = 1;
  if (::setsockopt(static_cast<int>(_fd), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) throw_errno(errno);
}

void UdpSocket::bind(const std::string& address, int port) {
  detail::consult_test_hook({Operation::Bind, address, port});
  sockaddr_in sa = make_address(address, port);
  if (::bind(static_cast<int>(_fd), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) throw_errno(errno);
}

int UdpSocket::local_port() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(static_cast<int>(_fd), reinterpret_cast<sockaddr*>(&sa), &len) != 0) throw_errno(errno);
  return ntohs(sa.sin_port);
}

void UdpSocket::send_to(std::string_view data, const std::string& address, int port) {
  detail::consult_test_hook({Operation::SendTo, address, port});
  sockaddr_in sa = make_address(address, port);
  ssize_t sent;
  do {
    sent = ::sendto(static_cast<int>(_fd), data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) throw_errno(errno);
}

std::optional<Datagram> UdpSocket::receive(std::size_t max_size) {
  if (_buffer.size() < max_size) _buffer.resize(max_size);
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ssize_t got = ::recvfrom(static_cast<int>(_fd), _buffer.data(), max_size, 0, reinterpret_cast<sockaddr*>(&sa), &len);
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    throw_errno(errno);
  }
  Datagram datagram;
  // `got` counts the bytes copied: a 1500-byte datagram read with a max_size of 512 gives 512. An
  // empty datagram gives 0 and is still returned as a datagram.
  datagram.data.assign(_buffer.data(), static_cast<std::size_t>(got));
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text) == nullptr) throw_errno(errno);
  datagram.source_address = text;
  datagram.source_port = ntohs(sa.sin_port);
  return datagram;
}

bool is_address_in_use(const std::system_error& failure) {
  return failure.code() == std::error_code(EADDRINUSE, std::system_category());
}

std::error_code address_not_available_error() { return {EADDRNOTAVAIL, std::system_category()}; }


}  // namespace marrowfen::udp
