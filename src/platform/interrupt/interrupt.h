#pragma once
// The requests from outside to stop the program — Ctrl-C, a termination
// request from the session or a service manager, a hang-up, the Windows
// console closed — turned into one call of the front end's own, which stops
// its work through that work's StopSource. The signal handlers only note the
// request; everything else happens on an ordinary thread.

#include <atomic>
#include <functional>
#include <memory>

namespace marrowfen {

// What must happen even when a second request ends the process at once (the
// terminal's echo switched back on): one async-signal-safe function, or none.
using LastWords = void (*)();
namespace detail {
inline std::atomic<LastWords>& last_words() {
  static std::atomic<LastWords> hook{nullptr};
  return hook;
}
}  // namespace detail
inline void set_last_words(LastWords hook) { detail::last_words().store(hook); }
// Async-signal-safe: runs the hook, if any. Called just before an immediate exit.
inline void say_last_words() {
  if (LastWords hook = detail::last_words().load()) hook();
}

// Which requests stop the program.
enum class StopEvents {
  // A headless command. POSIX: SIGINT (Ctrl-C), SIGTERM and SIGHUP. Windows:
  // Ctrl-C and Ctrl-Break, and the console window closed, the user logging off
  // and the system shutting down, after which Windows ends the process within
  // a few seconds: the handling holds it that long (CLOSE_GRACE_MS, in
  // platform/windows/console_control.h) for the clean-up to run, and then ends
  // it with status 0 if the command has not returned by then.
  command,
  // The desktop. POSIX: SIGTERM (a session's logout, `kill`) and SIGINT (Ctrl-C
  // in the terminal it was started from). Windows: none, as a desktop learns
  // of the session's end from its windows' messages.
  desktop,
  // A system service. POSIX: as a command (systemd stops it with SIGTERM).
  // Windows: none: the service control manager's stop and shutdown reach it
  // through its control handler (platform/service_manager), and the console
  // events that every process of the machine is sent when any user logs off,
  // or when the system shuts down, are taken and ignored, so that neither ends
  // the service behind the manager's back.
  service,
};

// While it lives, the first of the chosen requests calls `on_stop` once, on a
// thread of the handling's own (so `on_stop` may take locks, log or post to an
// event loop; it must return soon). A second request, of any of the kinds,
// ends the process at once with status 0 after the last words set with
// set_last_words, as the clean-up the first one began is evidently stuck.
// POSIX: a blocking call that a signal interrupts is restarted, where the
// system allows (the program's own waits end on their stop instead); SIGHUP
// that the program was started with ignored (nohup) stays ignored, while
// SIGINT and SIGTERM are taken over whatever they were (a shell without job
// control starts background commands with SIGINT ignored). One handling at a
// time; the previous handling of each signal comes back when it ends.
class InterruptHandling {
 public:
  InterruptHandling(StopEvents events, std::function<void()> on_stop);
  ~InterruptHandling();
  InterruptHandling(const InterruptHandling&) = delete;
  InterruptHandling& operator=(const InterruptHandling&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> _impl;
};

}  // namespace marrowfen
