// The UDP socket wrapper on loopback.

#include "platform/udp/udp_socket.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <system_error>

#include "support/test_support.h"

namespace marrowfen::udp {
namespace {

TEST(UdpSocket, SendsAndReceivesWithTheSourceAddressOnAnEphemeralPort) {
  UdpSocket receiver;
  receiver.set_reuse_address(true);
  // Port 0 lets the system pick a free port, so runs cannot collide on a fixed one; local_port()
  // then tells the sender where to aim.
  receiver.bind("127.0.0.1", 0);
  const int port = receiver.local_port();
  ASSERT_GT(port, 0);
  // A lost datagram must not hang the test: after five seconds receive() gives nothing and
  // ASSERT_TRUE ends it.
  receiver.set_receive_timeout(5.0);

  UdpSocket sender;
  sender.set_broadcast(true);
  sender.bind("127.0.0.1", 0);
  // IPv4 leaves 65535 - 20 - 8 = 65507 bytes for a UDP payload, so 65000 still fits one datagram.
  const std::string big(65000, 'x');
  sender.send_to("hello", "127.0.0.1", port);
  sender.send_to(big, "127.0.0.1", port);

  auto first = receiver.receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, "hello");
  EXPECT_EQ(first->source_address, "127.0.0.1");
  EXPECT_EQ(first->source_port, sender.local_port());
  auto second = receiver.receive(MAX_DATAGRAM_SIZE);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->data, big);
}

TEST(UdpSocket, ReceiveTimeOutGivesNothing) {
  UdpSocket socket;
  socket.bind("127.0.0.1", 0);
  socket.set_receive_timeout(0.05);
  EXPECT_FALSE(socket.receive().has_value());
}

TEST(UdpSocket, FailuresAreSystemErrorsWithTheSystemsDescription) {
  UdpSocket holder;
  // The holder must stay open for the whole test, since closing it would free the port that the
  // next bind has to find taken.
  holder.bind("127.0.0.1", 0);
  UdpSocket second;
  try {
    second.bind("127.0.0.1", holder.local_port());
    FAIL() << "bind to a port in use succeeded";
  } catch (const std::system_error& failure) {
    EXPECT_TRUE(is_address_in_use(failure));
    EXPECT_STREQ(failure.what(), "Address already in use");
  }

  struct Case {
    const char* label;
    std::function<void(UdpSocket&)> act;
    const char* description;
  };
  std::string not_run;
  for (const Case& c : std::initializer_list<Case>{
           {"address of no interface", [](UdpSocket& s) { s.bind(testing::FOREIGN_ADDRESS, 0); },
            "Cannot assign requested address"},
           {"not an address", [](UdpSocket& s) { s.bind("localhost", 0); }, "Invalid argument"},
           {"port out of range", [](UdpSocket& s) { s.send_to("x", "127.0.0.1", 65536); }, "Invalid argument"},
           {"send to port 0", [](UdpSocket& s) { s.send_to("x", "127.0.0.1", 0); }, "Invalid argument"},
       }) {
    SCOPED_TRACE(c.label);
    // Where the system permits such a bind, this row cannot fail. It is only noted here, because
    // GTEST_SKIP returns from the test and would drop the remaining rows.
    if (std::string(c.label) == "address of no interface" && testing::binds_foreign_addresses()) {
      not_run = c.label;
      continue;
    }
    UdpSocket socket;
    try {
      c.act(socket);
      ADD_FAILURE() << "no failure";
    } catch (const std::system_error& failure) {
      // The address-in-use check must stay narrow: a foreign address also fails in bind, but with
      // a different error.
      EXPECT_FALSE(is_address_in_use(failure));
      EXPECT_EQ(std::string(failure.what()), c.description);
    }
  }
  if (!not_run.empty())
    GTEST_SKIP() << "row \"" << not_run << "\" not run: this system lets a socket bind " << testing::FOREIGN_ADDRESS;
}

TEST(UdpSocket, MovesOwnershipAndClosesOnce) {
  UdpSocket a;
  const int fd = a.fd();
  // The move must empty the source, or both destructors would close the same descriptor number.
  UdpSocket b(std::move(a));
  EXPECT_FALSE(a.is_open());
  EXPECT_EQ(b.fd(), fd);
  b.close();
  EXPECT_FALSE(b.is_open());
}

}  // namespace
}  // namespace marrowfen::udp
