// The discovery listener's port on Windows, where SO_REUSEADDR would let any
// other socket (another user's included) bind the same port and take its
// datagrams.

#include <winsock2.h>

#include <gtest/gtest.h>

#include <system_error>

#include "platform/udp/udp_socket.h"

namespace marrowfen::udp {
namespace {

TEST(UdpSocketWindows, AListenersPortCannotBeTakenOverEvenByASocketAskingToShareIt) {
  UdpSocket listener;
  listener.set_reuse_address(true);
  listener.bind("127.0.0.1", 0);

  UdpSocket intruder;
  const BOOL share = TRUE;
  ASSERT_EQ(::setsockopt(static_cast<SOCKET>(intruder.fd()), SOL_SOCKET, SO_REUSEADDR,
                         reinterpret_cast<const char*>(&share), sizeof share),
            0);
  EXPECT_THROW(intruder.bind("127.0.0.1", listener.local_port()), std::system_error);

  // Closed, the port is free again at once.
  const int port = listener.local_port();
  listener.close();
  UdpSocket next;
  next.set_reuse_address(true);
  EXPECT_NO_THROW(next.bind("127.0.0.1", port));
}

}  // namespace
}  // namespace marrowfen::udp
