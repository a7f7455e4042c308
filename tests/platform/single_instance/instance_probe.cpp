// Plays a copy of the program for the one-desktop tests, in a process of its own:
//   instance-probe NAME SECONDS
// Claims NAME: prints "held" and ends with status 3 when another copy holds
// it; otherwise prints "claimed", then each request it is sent ("show",
// "quit"), and ends with status 0 on a quit request, or with status 4 when
// SECONDS pass first.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/single_instance/single_instance.h"

using marrowfen::instance::Request;
using marrowfen::instance::SingleInstance;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: instance-probe NAME SECONDS\n", stderr);
    return 2;
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool quit = false;
  auto claim = SingleInstance::claim(argv[1], [&](Request request) {
    std::lock_guard lock(mutex);
    std::puts(request == Request::quit ? "quit" : "show");
    std::fflush(stdout);
    if (request == Request::quit) quit = true;
    changed.notify_all();
  });
  if (!claim) {
    std::puts("held");
    return 3;
  }
  std::puts("claimed");
  std::fflush(stdout);
  std::unique_lock lock(mutex);
  const bool asked = changed.wait_for(lock, std::chrono::duration<double>(std::atof(argv[2])), [&] { return quit; });
  return asked ? 0 : 4;
}
