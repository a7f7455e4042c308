#pragma once
// The keyboard interrupt (Ctrl-C) as the headless commands see it. The entry
// point installs InterruptHandling, whose handler calls request_interrupt();
// long waits and transfers check interrupt_requested() and throw Interrupted,
// which unwinds the command's clean-up and ends the process with status 0.

#include <atomic>
#include <exception>

namespace marrowfen {

// Not derived from std::exception on purpose: generic `catch (const
// std::exception&)` blocks must let it pass, as they would a KeyboardInterrupt.
struct Interrupted {};

namespace detail {
inline std::atomic<bool>& interrupt_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}
}  // namespace detail

// Async-signal-safe.
inline void request_interrupt() { detail::interrupt_flag().store(true, std::memory_order_relaxed); }
inline bool interrupt_requested() { return detail::interrupt_flag().load(std::memory_order_relaxed); }
inline void clear_interrupt() { detail::interrupt_flag().store(false, std::memory_order_relaxed); }
// What must happen even when a second Ctrl-C ends the process at once (the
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

// Throws Interrupted when an interrupt was requested.
inline void check_interrupt() {
  if (interrupt_requested()) throw Interrupted{};
}

// Ctrl-C while a headless command runs: the first one raises the interrupt
// flag, which the command's waits and transfers turn into Interrupted; a
// second one ends the process at once with status 0, as its clean-up is
// evidently stuck, after the last words set with set_last_words. On POSIX
// systems a SIGINT handler (without SA_RESTART, so that a blocking call returns
// early); on Windows a console control handler for Ctrl-C and Ctrl-Break, and
// for the console window closed, the user logging off and the system shutting
// down, after which Windows ends the process within a few seconds: the handler
// holds it that long (CLOSE_GRACE) for the clean-up to run, and the process
// ends with status 0 once the command has returned.
class InterruptHandling {
 public:
  // Installs the handling for its lifetime and restores the previous one after.
  InterruptHandling();
  ~InterruptHandling();
  InterruptHandling(const InterruptHandling&) = delete;
  InterruptHandling& operator=(const InterruptHandling&) = delete;

 private:
  bool _installed = false;
};

}  // namespace marrowfen
