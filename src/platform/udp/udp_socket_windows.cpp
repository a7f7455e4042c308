#include <winsock2.h>
#include <ws2tcpip.h>

#include <cmath>
#include <utility>

#include "platform/udp/udp_socket.h"
#include "platform/windows/utf16.h"
#include "platform/windows/winsock.h"

namespace marrowfen::udp {
namespace {

// Winsock's error codes, described in the same words as on Linux, so that the
// program's messages read the same on both systems; other codes get the
// system's own description.
class SocketErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "winsock"; }
  std::string message(int code) const override {
    switch (code) {
      case WSAEADDRINUSE: return "Address already in use";
      case WSAEADDRNOTAVAIL: return "Cannot assign requested address";
      case WSAEINVAL: return "Invalid argument";
      case WSAEMSGSIZE: return "Message too long";
      case WSAENETUNREACH: return "Network is unreachable";
      case WSAENETDOWN: return "Network is down";
      case WSAEHOSTUNREACH: return "No route to host";
      case WSAEACCES: return "Permission denied";
      case WSAECONNRESET: return "Connection reset by peer";
      case WSAENOBUFS: return "No buffer space available";
      case WSAEAFNOSUPPORT: return "Address family not supported by protocol";
      case WSAEMFILE: return "Too many open files";
      default: return windows::error_text(static_cast<DWORD>(code));
    }
  }
};

// One instance serves the whole process, because error categories compare by address and
// is_address_in_use depends on that. It is never destroyed, as an error_code holds only a pointer
// to its category and may still be read during exit.
const std::error_category& socket_category() {
  static const SocketErrorCategory* category = new SocketErrorCategory;
  return *category;
}

[[noreturn]] void throw_error(int code) { throw std::system_error(code, socket_category()); }
// Call this directly after the failure, before another Winsock call can replace the stored code.
[[noreturn]] void throw_last() { throw_error(::WSAGetLastError()); }

// A return of 0 from windows::start_winsock counts as success; any other value is thrown as a
// socket error code.
void start_winsock() {
  if (const int failure = windows::start_winsock()) throw_error(failure);
}

// SIO_UDP_CONNRESET, which MinGW's headers lack.
constexpr DWORD UDP_CONNRESET_CONTROL = _WSAIOW(IOC_VENDOR, 12);

// SOCKET is unsigned and as wide as a pointer, so the trip through intptr_t loses nothing, and
// INVALID_SOCKET corresponds to CLOSED.
SOCKET native(std::intptr_t fd) { return static_cast<SOCKET>(fd); }

// Accepts dotted decimal only, as inet_pton resolves no host names. It needs Winsock to be
// running, which the constructor has seen to before a member can call this.
sockaddr_in make_address(const std::string& address, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (port < 0 || port > 65535) throw_error(WSAEINVAL);
  sa.sin_port = htons(static_cast<u_short>(port));
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) throw_error(WSAEINVAL);
  return sa;
}

void set_int_option(std::intptr_t fd, int level, int name, int value) {
  // Winsock takes these switches as a BOOL behind a char pointer, so the size passed must be that
  // of the BOOL.
  const BOOL flag = value;
  if (::setsockopt(native(fd), level, name, reinterpret_cast<const char*>(&flag), sizeof flag) != 0) throw_last();
}

}  // namespace

UdpSocket::UdpSocket() {
  start_winsock();
  // Not inherited by child processes (WSA_FLAG_NO_HANDLE_INHERIT).
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  // `_fd` is still CLOSED here, and there is no handle to give back.
  if (s == INVALID_SOCKET) throw_last();
  _fd = static_cast<std::intptr_t>(s);
  // Without this, an ICMP "port unreachable" answering an earlier datagram
  // makes the next receive fail with WSAECONNRESET; on Linux it is ignored.
  BOOL report = FALSE;
  // WSAIoctl needs somewhere to put its byte count when called without an overlapped structure;
  // nothing reads it. The call's own result is not checked, so a failure there does not fail the
  // construction.
  DWORD returned = 0;
  ::WSAIoctl(s, UDP_CONNRESET_CONTROL, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
}

void UdpSocket::close() noexcept {
  if (_fd != CLOSED) {
    ::closesocket(native(_fd));
    _fd = CLOSED;
  }
}

void UdpSocket::set_broadcast(bool enabled) { set_int_option(_fd, SOL_SOCKET, SO_BROADCAST, enabled ? 1 : 0); }

// On Windows SO_REUSEADDR would let any other socket, another user's included,
// bind the same port and take its datagrams. The port is asked for alone
// instead; a Windows UDP port is free again as soon as its socket closes, so
// nothing that SO_REUSEADDR gives elsewhere is lost.
void UdpSocket::set_reuse_address(bool enabled) {
  set_int_option(_fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, enabled ? 1 : 0);
}

void UdpSocket::set_receive_timeout(double seconds) {
  detail::consult_test_hook({Operation::SetReceiveTimeout, {}, 0, seconds});
  if (!(seconds >= 0) || seconds > 4e6) throw_error(WSAEINVAL);
  // Whole milliseconds; 0 waits without limit, so a positive time-out is at
  // least one millisecond.
  DWORD milliseconds = static_cast<DWORD>(std::ceil(seconds * 1000.0));
  if (milliseconds == 0 && seconds > 0) milliseconds = 1;
  if (::setsockopt(native(_fd), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&milliseconds),
                   sizeof milliseconds) != 0)
    throw_last();
}

void UdpSocket::bind(const std::string& address, int port) {
  detail::consult_test_hook({Operation::Bind, address, port});
  sockaddr_in sa = make_address(address, port);
  if (::bind(native(_fd), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) throw_last();
}

// After a bind to port 0 this gives the port the system chose. Before any bind, Winsock's
// getsockname fails and this throws.
int UdpSocket::local_port() const {
  sockaddr_in sa{};
  int len = sizeof sa;
  if (::getsockname(native(_fd), reinterpret_cast<sockaddr*>(&sa), &len) != 0) throw_last();
  return ntohs(sa.sin_port);
}

void UdpSocket::send_to(std::string_view data, const std::string& address, int port) {
  detail::consult_test_hook({Operation::SendTo, address, port});
  sockaddr_in sa = make_address(address, port);
  // Linux refuses port 0 as a destination; Winsock would try it.
  if (port == 0) throw_error(WSAEINVAL);
  if (data.size() > MAX_DATAGRAM_SIZE) throw_error(WSAEMSGSIZE);
  const int sent = ::sendto(native(_fd), data.data(), static_cast<int>(data.size()), 0,
                            reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  if (sent == SOCKET_ERROR) throw_last();
}

std::optional<Datagram> UdpSocket::receive(std::size_t max_size) {
  // Keeps the cast to int below in range; no IPv4 datagram is longer, so the lower limit cuts
  // nothing off.
  if (max_size > MAX_DATAGRAM_SIZE) max_size = MAX_DATAGRAM_SIZE;
  // The buffer grows to the largest size asked for and does not shrink, so repeated calls of one
  // size allocate it once.
  if (_buffer.size() < max_size) _buffer.resize(max_size);
  // The receive time-out is also waited out here, as Wine's recvfrom does not
  // keep SO_RCVTIMEO.
  DWORD timeout_ms = 0;
  int option_length = sizeof timeout_ms;
  // With no time-out set, or when the option cannot be read, the wait is skipped and recvfrom is
  // called directly.
  if (::getsockopt(native(_fd), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&timeout_ms), &option_length) == 0 &&
      timeout_ms > 0) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(native(_fd), &readable);
    // Splits milliseconds into seconds and microseconds: 1500 ms gives 1 s and 500000 µs.
    timeval wait{static_cast<long>(timeout_ms / 1000), static_cast<long>((timeout_ms % 1000) * 1000)};
    // Winsock ignores the first argument, which on other systems is the highest descriptor plus
    // one.
    const int ready = ::select(0, &readable, nullptr, nullptr, &wait);
    if (ready == 0) return std::nullopt;
    if (ready == SOCKET_ERROR) throw_last();
  }
  sockaddr_in sa{};
  int len = sizeof sa;
  int got = ::recvfrom(native(_fd), _buffer.data(), static_cast<int>(max_size), 0, reinterpret_cast<sockaddr*>(&sa),
                       &len);
  if (got == SOCKET_ERROR) {
    const int error = ::WSAGetLastError();
    // recvfrom can still run into the socket's own time-out after select has returned, so this too
    // counts as no datagram.
    if (error == WSAETIMEDOUT || error == WSAEWOULDBLOCK) return std::nullopt;
    // A longer datagram is cut to the buffer, as on Linux.
    if (error == WSAEMSGSIZE) got = static_cast<int>(max_size);
    else throw_error(error);
  }
  Datagram datagram;
  // The data is copied out, as the next receive overwrites `_buffer`. An empty datagram has `got`
  // at 0 and is still returned.
  datagram.data.assign(_buffer.data(), static_cast<std::size_t>(got));
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text) == nullptr) throw_last();
  datagram.source_address = text;
  datagram.source_port = ntohs(sa.sin_port);
  return datagram;
}

bool is_address_in_use(const std::system_error& failure) {
  // Both the number and the category must match, so an error with the same number from
  // std::system_category() is not recognised.
  return failure.code() == std::error_code(WSAEADDRINUSE, socket_category());
}

std::error_code address_not_available_error() { return {WSAEADDRNOTAVAIL, socket_category()}; }


}  // namespace marrowfen::udp
