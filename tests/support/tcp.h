#pragma once
// Plain TCP sockets on 127.0.0.1 for test servers that must produce byte-level
// faults (BSD sockets on Linux, Winsock on Windows; tcp_<system>.cpp).

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace marrowfen::testing::tcp {

// The system's handle of a socket (a descriptor, or a Winsock SOCKET).
using Socket = std::intptr_t;
inline constexpr Socket NO_SOCKET = -1;

// A socket listening on 127.0.0.1 on a port the system chose. `receive_buffer`
// > 0 shrinks the receive buffer of the sockets it accepts. Throws on failure.
Socket listen_on_loopback(int backlog, int receive_buffer = 0);
int local_port(Socket socket);
// A connection accepted within `wait`, or NO_SOCKET.
Socket accept_within(Socket listener, std::chrono::milliseconds wait);
// Bytes received within `wait` (> 0), 0 when the peer closed, -1 on failure or
// when nothing came.
long receive_within(Socket socket, char* buffer, std::size_t size, std::chrono::milliseconds wait);
// Bytes the system took at once (> 0), or <= 0 when the connection is gone;
// never raises a signal.
long send_some(Socket socket, const char* data, std::size_t size);
// Makes the coming close a reset (RST) instead of an orderly close.
void reset_on_close(Socket socket);
// Starts connecting to 127.0.0.1:`port` without waiting for an answer.
Socket start_connecting(int port);
void close(Socket socket);

}  // namespace marrowfen::testing::tcp
