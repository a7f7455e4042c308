#pragma once
// A small IPv4 UDP socket (BSD sockets on Linux, Winsock on Windows): owns its
// handle, closes it on every path, and reports operating-system failures as
// std::system_error carrying the system's description of the error.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace marrowfen::udp {

// The largest datagram that fits an IPv4 UDP packet, and then some.
inline constexpr std::size_t MAX_DATAGRAM_SIZE = 65536;

struct Datagram {
  std::string data;
  std::string source_address;  // dotted decimal
  int source_port = 0;
};

class UdpSocket {
 public:
  // Opens a new IPv4 datagram socket.
  UdpSocket();
  ~UdpSocket();
  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  void set_broadcast(bool enabled);
  // Before bind. Linux: SO_REUSEADDR; Windows: SO_EXCLUSIVEADDRUSE instead, so
  // that no other socket can take the port over.
  void set_reuse_address(bool enabled);
  // Seconds; 0 waits without limit.
  void set_receive_timeout(double seconds);
  // `address` in dotted decimal ("0.0.0.0" for all interfaces); port 0 lets the
  // system choose one.
  void bind(const std::string& address, int port);
  // The port the socket is bound to.
  int local_port() const;

  void send_to(std::string_view data, const std::string& address, int port);
  // One datagram of at most `max_size` bytes (longer ones are cut), or nothing
  // when the receive time-out passed first.
  std::optional<Datagram> receive(std::size_t max_size = MAX_DATAGRAM_SIZE);

  bool is_open() const { return _fd != CLOSED; }
  // The system's handle of the socket (a descriptor, or a Winsock SOCKET).
  std::intptr_t fd() const { return _fd; }
  void close() noexcept;

 private:
  static constexpr std::intptr_t CLOSED = -1;
  std::intptr_t _fd = CLOSED;
  std::string _buffer;  // reused by receive()
};

// Whether the failure is "address already in use".
bool is_address_in_use(const std::system_error& failure);


// This system's error for a bind to an address that no interface has
// ("Cannot assign requested address").
std::error_code address_not_available_error();

// Test seam: the socket operations that a test can watch and make fail, so
// that failures some systems cannot be made to produce (Wine lets a socket bind
// an address of no interface) run everywhere, and values given to sockets can
// be read back.
enum class Operation { Bind, SendTo, SetReceiveTimeout };
struct OperationCall {
  Operation operation;
  std::string address;   // Bind and SendTo
  int port = 0;          // Bind and SendTo
  double seconds = 0;    // SetReceiveTimeout
};
// Seen by every socket of the process before each such operation reaches the
// system; a code it returns fails the operation with that error (a
// std::system_error, as the system's own failure would be) and the system is
// not asked. No code: the operation goes ahead. Empty: no hook. Set it while
// no socket of the process is in use.
using TestHook = std::function<std::error_code(const OperationCall&)>;
void set_test_hook(TestHook hook);

namespace detail {
// Throws the hook's error for `call`, if any (called by the system files).
void consult_test_hook(const OperationCall& call);
}  // namespace detail

}  // namespace marrowfen::udp
