#pragma once
// One stop, asked for once and observed by many: an agent's loop, its waits,
// its discovery and every request of its session; a command's prompt and
// checks. Whoever owns the work holds the StopSource and asks for the stop;
// whatever does the work holds a StopToken and looks at it.
//
// Built on C++20's std::stop_source, which gives the request (from any thread,
// once), a check that takes no lock and callbacks that run once when the stop
// comes; beside it an Event, set by the stop, so that a wait with a time-out
// ends the moment the stop comes and the Clock seam can wait on a stop as it
// waits on anything (a test's clock stands in for the real waits).
//
// Not for signal handlers: asking for a stop may run callbacks and take locks.
// platform/interrupt turns signals into a stop outside the handler.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "platform/sync/event.h"

namespace marrowfen {

// Thrown by an operation that a stop cut short (a transfer, a prompt, a wait).
// Not derived from std::exception on purpose: generic `catch (const
// std::exception&)` handlers let it pass, up to whoever asked for the stop.
struct Stopped {};

namespace detail {

struct StopState {
  struct SetEvent {
    Event* event;
    void operator()() const { event->set(); }
  };
  std::stop_source source;
  Event stopped;
  // Registered first, so a stop sets the event whatever else it runs.
  std::stop_callback<SetEvent> set_event{source.get_token(), SetEvent{&stopped}};
};

}  // namespace detail

// What the work holds: whether the stop has come, and waits that it ends. A
// token made by its default constructor belongs to no stop and never stops.
class StopToken {
 public:
  StopToken() = default;

  bool stop_requested() const noexcept { return _state && _state->source.stop_requested(); }
  // Waits up to `seconds` for the stop; whether it has come.
  bool wait(double seconds) const {
    if (!_state) {
      if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      return false;
    }
    return _state->stopped.wait(seconds) || stop_requested();
  }
  // Throws Stopped once the stop has come.
  void throw_if_stopped() const {
    if (stop_requested()) throw Stopped{};
  }

 private:
  friend class StopSource;
  friend class StopCallback;
  explicit StopToken(std::shared_ptr<detail::StopState> state) : _state(std::move(state)) {}
  std::shared_ptr<detail::StopState> _state;
};

// What the owner of the work holds. Copies share one stop.
class StopSource {
 public:
  StopSource() : _state(std::make_shared<detail::StopState>()) {}

  // Asks for the stop, from any thread; later calls do nothing. The callbacks
  // run once, on the thread that asked first, before this returns.
  void request_stop() const { _state->source.request_stop(); }
  bool stop_requested() const noexcept { return _state->source.stop_requested(); }
  // Waits up to `seconds` for the stop; whether it has come.
  bool wait(double seconds) const { return token().wait(seconds); }
  StopToken token() const { return StopToken(_state); }

 private:
  std::shared_ptr<detail::StopState> _state;
};

// Runs `callback` once when the token's stop comes: at once, on the calling
// thread, when it has already come. Destroying the registration first cancels
// the call; while the call runs on another thread, the destructor waits for it
// to end. A token of no stop never calls.
class StopCallback {
 public:
  StopCallback(const StopToken& token, std::function<void()> callback) : _state(token._state) {
    if (_state) _registration.emplace(_state->source.get_token(), std::move(callback));
  }
  StopCallback(const StopCallback&) = delete;
  StopCallback& operator=(const StopCallback&) = delete;

 private:
  std::shared_ptr<detail::StopState> _state;  // outlives the registration
  std::optional<std::stop_callback<std::function<void()>>> _registration;
};

}  // namespace marrowfen
