/*
 * Connects a Unix stream socket to the name's .sock file in the runtime directory, retrying until
 * a listener accepts; the descriptor is the only state, with -1 for not connected.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/sysinfo/sysinfo.h"
#include "raw_client.h"

namespace marrowfen::instance::testing {

struct RawClient::Impl {
  int fd = -1;
};

// The tests point XDG_RUNTIME_DIR at a directory of their own.
RawClient::RawClient(const std::string& name) : _impl(std::make_unique<Impl>()) {
  const std::string path =
      (std::filesystem::path(sysinfo::getenv("XDG_RUNTIME_DIR").value_or("")) / (name + ".sock")).string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    // Each try takes a fresh socket: after a failed connect the old one's state is unspecified.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
      _impl->fd = fd;
      return;
    }
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

RawClient::~RawClient() { close(); }

bool RawClient::connected() const { return _impl->fd >= 0; }

bool RawClient::send(std::string_view text) {
  // MSG_NOSIGNAL makes a peer that has gone a false result, not a SIGPIPE that ends the test.
  return _impl->fd >= 0 && ::send(_impl->fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

void RawClient::close() {
  if (_impl->fd >= 0) ::close(_impl->fd);
  // Lets the destructor follow an explicit close() without closing a reused descriptor number.
  _impl->fd = -1;
}

}  // namespace marrowfen::instance::testing
