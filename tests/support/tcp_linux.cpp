#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "support/tcp.h"

namespace marrowfen::testing::tcp {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int fd_of(Socket socket) { return static_cast<int>(socket); }

bool readable_within(Socket socket, std::chrono::milliseconds wait) {
  pollfd entry{fd_of(socket), POLLIN, 0};
  return ::poll(&entry, 1, static_cast<int>(wait.count())) > 0;
}

}  // namespace

Socket listen_on_loopback(int backlog, int receive_buffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  const sockaddr_in address = loopback(0);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen");
  }
  return fd;
}

int local_port(Socket socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_of(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("getsockname");
  }
  return ntohs(address.sin_port);
}

Socket accept_within(Socket listener, std::chrono::milliseconds wait) {
  if (!readable_within(listener, wait)) return NO_SOCKET;
  const int fd = ::accept4(fd_of(listener), nullptr, nullptr, SOCK_CLOEXEC);
  return fd < 0 ? NO_SOCKET : fd;
}

long receive_within(Socket socket, char* buffer, std::size_t size, std::chrono::milliseconds wait) {
  if (!readable_within(socket, wait)) return -1;
  return static_cast<long>(::recv(fd_of(socket), buffer, size, 0));
}

long send_some(Socket socket, const char* data, std::size_t size) {
  return static_cast<long>(::send(fd_of(socket), data, size, MSG_NOSIGNAL));
}

void reset_on_close(Socket socket) {
  linger option{1, 0};
  ::setsockopt(fd_of(socket), SOL_SOCKET, SO_LINGER, &option, sizeof option);
  ::shutdown(fd_of(socket), SHUT_RD);
}

Socket start_connecting(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  const sockaddr_in address = loopback(port);
  ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  return fd;
}

void close(Socket socket) {
  if (socket != NO_SOCKET) ::close(fd_of(socket));
}

}  // namespace marrowfen::testing::tcp
