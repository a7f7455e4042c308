// Stop signals on POSIX systems: the handler notes the first signal and wakes
// a watcher thread through a pipe; the watcher makes the call. A second signal
// ends the process from the handler itself.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/interrupt/interrupt.h"

namespace marrowfen {
namespace {

// The process-wide part, touched by the handler: whether a stop signal came,
// and where to tell the watcher. Both lock-free, as a handler needs.
std::atomic<bool> g_signalled{false};
std::atomic<int> g_wake_fd{-1};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

constexpr char WAKE_STOP = 1;   // a stop signal came
constexpr char WAKE_CLOSE = 0;  // the handling ends

extern "C" void on_stop_request(int) {
  const int saved_errno = errno;
  if (g_signalled.exchange(true)) {
    say_last_words();  // what must not be skipped even then (the terminal's echo)
    ::_exit(0);
  }
  const int fd = g_wake_fd.load();
  if (fd >= 0) {
    const char wake = WAKE_STOP;
    (void)!::write(fd, &wake, 1);
  }
  errno = saved_errno;
}

std::vector<int> signals_of(StopEvents events) {
  if (events == StopEvents::desktop) return {SIGINT, SIGTERM};
  return {SIGINT, SIGTERM, SIGHUP};
}

}  // namespace

struct InterruptHandling::Impl {
  std::function<void()> on_stop;
  std::array<int, 2> pipe_fds{-1, -1};
  std::thread watcher;
  std::vector<std::pair<int, struct sigaction>> previous;  // the signals taken over, and how they were handled

  void watch() {
    // Handlers run on the other threads; this one only reads the pipe.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    bool called = false;
    for (;;) {
      pollfd ready{pipe_fds[0], POLLIN, 0};
      if (::poll(&ready, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      char wake = WAKE_CLOSE;
      const ssize_t got = ::read(pipe_fds[0], &wake, 1);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0 || wake == WAKE_CLOSE) return;
      if (!std::exchange(called, true) && on_stop) on_stop();
    }
  }
};

InterruptHandling::InterruptHandling(StopEvents events, std::function<void()> on_stop)
    : _impl(std::make_unique<Impl>()) {
  _impl->on_stop = std::move(on_stop);
  if (::pipe2(_impl->pipe_fds.data(), O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "The stop signals cannot be handled");
  }
  // The handler never waits on a full pipe: a second signal ends the process anyway.
  ::fcntl(_impl->pipe_fds[1], F_SETFL, O_NONBLOCK);
  g_signalled = false;
  g_wake_fd = _impl->pipe_fds[1];
  _impl->watcher = std::thread([impl = _impl.get()] { impl->watch(); });

  for (const int number : signals_of(events)) {
    struct sigaction before {};
    if (::sigaction(number, nullptr, &before) != 0) continue;
    // nohup's meaning stays. Ctrl-C and SIGTERM are taken over even when
    // ignored: a shell without job control starts a background command with
    // SIGINT ignored, and scripts stop such a command with it.
    if (number == SIGHUP && before.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = &on_stop_request;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(number, &action, nullptr) == 0) _impl->previous.emplace_back(number, before);
  }
}

InterruptHandling::~InterruptHandling() {
  for (const auto& [number, before] : _impl->previous) ::sigaction(number, &before, nullptr);
  g_wake_fd = -1;
  const char wake = WAKE_CLOSE;
  (void)!::write(_impl->pipe_fds[1], &wake, 1);
  _impl->watcher.join();
  ::close(_impl->pipe_fds[0]);
  ::close(_impl->pipe_fds[1]);
}

}  // namespace marrowfen
