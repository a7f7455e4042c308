#pragma once
// The keyboard interrupt (Ctrl-C) as the headless commands see it. The entry
// point installs a SIGINT handler that calls request_interrupt(); long waits and
// transfers check interrupt_requested() and throw Interrupted, which unwinds the
// command's clean-up and ends the process with status 0.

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

}  // namespace marrowfen
