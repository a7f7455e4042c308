#pragma once
// Winsock start-up for the Windows files of the platform layer (and the test
// support's sockets).

#include <winsock2.h>

namespace marrowfen::windows {

// Starts Winsock 2.2 once for the whole process, left running until it ends.
// Returns WSAStartup's failure code, 0 once Winsock runs.
inline int start_winsock() {
  static const int failure = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return failure;
}

}  // namespace marrowfen::windows
