// The UDP socket wrapper on loopback.

#include "platform/udp/udp_socket.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "support/test_support.h"
#include "support/udp_hook.h"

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
  // Where the system lets a socket bind an address it does not have (Wine),
  // the test hook makes that bind fail with the system's own error instead.
  std::optional<testing::UdpHook> hook;
  if (testing::binds_foreign_addresses()) {
    hook.emplace();
    hook->fail_binds_to(testing::FOREIGN_ADDRESS);
  }
  for (const Case& c : std::initializer_list<Case>{
           {"address of no interface", [](UdpSocket& s) { s.bind(testing::FOREIGN_ADDRESS, 0); },
            "Cannot assign requested address"},
           {"not an address", [](UdpSocket& s) { s.bind("localhost", 0); }, "Invalid argument"},
           {"port out of range", [](UdpSocket& s) { s.send_to("x", "127.0.0.1", 65536); }, "Invalid argument"},
           {"send to port 0", [](UdpSocket& s) { s.send_to("x", "127.0.0.1", 0); }, "Invalid argument"},
       }) {
    SCOPED_TRACE(c.label);
    UdpSocket socket;
    try {
      c.act(socket);
      ADD_FAILURE() << "no failure";
    } catch (const std::system_error& failure) {
      EXPECT_FALSE(is_address_in_use(failure));
      EXPECT_EQ(std::string(failure.what()), c.description);
    }
  }
}

// The test hook sees each bind, send and receive time-out with its values, and
// a bind it fails never reaches the system: the socket can still be bound.
TEST(UdpSocket, TestHookSeesEachOperationAndFailsTheChosenBinds) {
  UdpSocket receiver;
  receiver.bind("127.0.0.1", 0);
  const int port = receiver.local_port();
  UdpSocket socket;
  {
    testing::UdpHook hook;
    hook.fail_binds_to("127.0.0.2");
    try {
      socket.bind("127.0.0.2", 0);
      ADD_FAILURE() << "no failure";
    } catch (const std::system_error& failure) {
      EXPECT_EQ(failure.code(), address_not_available_error());
      EXPECT_STREQ(failure.what(), "Cannot assign requested address");
    }
    socket.bind("127.0.0.1", 0);
    socket.set_receive_timeout(1.5);
    socket.send_to("x", "127.0.0.1", port);
    const auto calls = hook.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].operation, Operation::Bind);
    EXPECT_EQ(calls[0].address, "127.0.0.2");
    EXPECT_EQ(calls[1].operation, Operation::Bind);
    EXPECT_EQ(calls[1].address, "127.0.0.1");
    EXPECT_EQ(calls[1].port, 0);
    EXPECT_EQ(calls[2].operation, Operation::SetReceiveTimeout);
    EXPECT_EQ(calls[2].seconds, 1.5);
    EXPECT_EQ(calls[3].operation, Operation::SendTo);
    EXPECT_EQ(calls[3].port, port);
  }
  receiver.set_receive_timeout(5.0);
  auto datagram = receiver.receive();
  ASSERT_TRUE(datagram);
  EXPECT_EQ(datagram->source_port, socket.local_port());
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
