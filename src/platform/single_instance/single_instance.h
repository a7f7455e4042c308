#pragma once
// One copy of a program per user: the first start claims a per-user lock and
// listens for later starts, which ask it to show itself and then end; the
// installer asks it to quit the same way.
//
// Linux: a lock file held with flock(2) and a Unix-domain socket beside it, in
// $XDG_RUNTIME_DIR (or, when that is not set, in an owner-only directory
// <name>-<computer> of this user's in $XDG_CACHE_HOME or ~/.cache, a place no
// other user can take first). Windows: a named mutex in the session's
// namespace and a named pipe, both named after the user's SID and the
// session, both open to that user only; the pipe is made as the first
// instance of its name, so a pipe that another process made first is never
// shared.
//
// The channel carries one request a connection: a line "show" or "quit". A
// client that sends nothing within REQUEST_READ_WAIT, or something else, is
// dropped without holding up the next.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace marrowfen::instance {

// How long a later start keeps trying to reach the first one, which may hold
// the lock but not yet listen.
inline constexpr double SHOW_REQUEST_WAIT = 2.0;
// How long the first copy waits for a connected client's request.
inline constexpr double REQUEST_READ_WAIT = 0.5;

// What a client asks of the copy that holds the claim.
enum class Request {
  show,  // bring the window to the front (a later start)
  quit,  // end as the tray's Quit does (the installer, before it replaces the files)
};

// The request's line on the channel ("show\n", "quit\n"), and the request a
// received text holds: one of those lines exactly, or none.
std::string_view request_text(Request request);
std::optional<Request> parse_request(std::string_view text);

class SingleInstance {
 public:
  // Claims `name` (letters, digits, '-' and '_') for this user. When no other
  // process holds it, returns the claim, which calls `on_request` on a thread
  // of its own each time a client asks; the claim holds until destroyed or
  // the process ends. When another process holds it, asks that one to show
  // itself (giving it, and only it, the right to come to the front where the
  // system asks for one) and returns none. When the lock cannot be made at
  // all (no writable directory, or another user holds the names), returns a
  // claim that listens for nothing, so the program still starts.
  static std::unique_ptr<SingleInstance> claim(const std::string& name, std::function<void(Request)> on_request);

  // Asks the copy that holds `name` for this user (in this session, on
  // Windows) to quit. Returns whether one took the request; false at once
  // when no copy holds the claim.
  static bool request_quit(const std::string& name);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  struct Impl;
  explicit SingleInstance(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> _impl;
};

}  // namespace marrowfen::instance
