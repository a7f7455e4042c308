#pragma once
// One copy of a program per user: the first start claims a per-user lock and
// listens for later starts, which ask it to show itself and then end.
//
// Linux: a lock file held with flock(2) and a Unix-domain socket beside it, in
// $XDG_RUNTIME_DIR (or, when that is not set, in an owner-only directory
// <name>-<computer> of this user's in $XDG_CACHE_HOME or ~/.cache, a place no
// other user can take first). Windows: a named mutex and a named
// pipe, both named after the user, in the session's namespace.

#include <functional>
#include <memory>
#include <string>

namespace marrowfen::instance {

// How long a later start keeps trying to reach the first one, which may hold
// the lock but not yet listen.
inline constexpr double SHOW_REQUEST_WAIT = 2.0;

class SingleInstance {
 public:
  // Claims `name` (letters, digits, '-' and '_') for this user. When no other
  // process holds it, returns the claim, which calls `on_show` on a thread of
  // its own each time a later start asks; the claim holds until destroyed or
  // the process ends. When another process holds it, asks that one to show
  // itself (giving it the right to come to the front where the system asks
  // for one) and returns none. When the lock cannot be made at all (no
  // writable directory), returns a claim that listens for nothing, so the
  // program still starts.
  static std::unique_ptr<SingleInstance> claim(const std::string& name, std::function<void()> on_show);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  struct Impl;
  explicit SingleInstance(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> _impl;
};

}  // namespace marrowfen::instance
