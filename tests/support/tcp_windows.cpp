#include <winsock2.h>
#include <ws2tcpip.h>

#include <stdexcept>

#include "platform/windows/winsock.h"
#include "support/tcp.h"

namespace marrowfen::testing::tcp {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

SOCKET native(Socket socket) { return static_cast<SOCKET>(socket); }

Socket wrap(SOCKET socket) { return socket == INVALID_SOCKET ? NO_SOCKET : static_cast<Socket>(socket); }

bool readable_within(Socket socket, std::chrono::milliseconds wait) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(native(socket), &readable);
  timeval limit{static_cast<long>(wait.count() / 1000), static_cast<long>(wait.count() % 1000 * 1000)};
  return ::select(0, &readable, nullptr, nullptr, &limit) > 0;
}

SOCKET new_socket() {
  if (windows::start_winsock() != 0) throw std::runtime_error("WSAStartup");
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) throw std::runtime_error("socket");
  return s;
}

}  // namespace

Socket listen_on_loopback(int backlog, int receive_buffer) {
  const SOCKET s = new_socket();
  if (receive_buffer > 0) {
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receive_buffer), sizeof receive_buffer);
  }
  const sockaddr_in address = loopback(0);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(s, backlog) != 0) {
    ::closesocket(s);
    throw std::runtime_error("bind/listen");
  }
  return wrap(s);
}

int local_port(Socket socket) {
  sockaddr_in address{};
  int length = sizeof address;
  if (::getsockname(native(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("getsockname");
  }
  return ntohs(address.sin_port);
}

Socket accept_within(Socket listener, std::chrono::milliseconds wait) {
  if (!readable_within(listener, wait)) return NO_SOCKET;
  return wrap(::accept(native(listener), nullptr, nullptr));
}

long receive_within(Socket socket, char* buffer, std::size_t size, std::chrono::milliseconds wait) {
  if (!readable_within(socket, wait)) return -1;
  return ::recv(native(socket), buffer, static_cast<int>(size), 0);
}

long send_some(Socket socket, const char* data, std::size_t size) {
  return ::send(native(socket), data, static_cast<int>(size), 0);
}

void reset_on_close(Socket socket) {
  linger option{1, 0};
  ::setsockopt(native(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&option), sizeof option);
  ::shutdown(native(socket), SD_RECEIVE);
}

Socket start_connecting(int port) {
  const SOCKET s = new_socket();
  u_long non_blocking = 1;
  ::ioctlsocket(s, FIONBIO, &non_blocking);
  const sockaddr_in address = loopback(port);
  ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  return wrap(s);
}

void close(Socket socket) {
  if (socket != NO_SOCKET) ::closesocket(native(socket));
}

}  // namespace marrowfen::testing::tcp
