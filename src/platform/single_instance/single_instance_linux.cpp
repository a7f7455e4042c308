#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/single_instance/single_instance.h"
#include "platform/sysinfo/sysinfo.h"

namespace marrowfen::instance {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_REQUEST_BYTES = 16;

// A directory of this user's own that not everyone may write to (followed
// through a link: a cache directory kept elsewhere is fine; the user's own
// group may write to it where each user has a group of their own).
bool is_users_own(const fs::path& dir) {
  struct stat info {};
  return ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
         (info.st_mode & 0002) == 0;
}

// What tells this computer from others that share the user's home: the first
// characters of its machine id, or its host name.
std::string computer_tag() {
  std::string tag;
  if (std::FILE* file = std::fopen("/etc/machine-id", "re")) {
    for (int c; tag.size() < 12 && (c = std::fgetc(file)) != EOF && std::isxdigit(c);)
      tag += static_cast<char>(c);
    std::fclose(file);
  }
  if (tag.size() == 12) return tag;
  tag.clear();
  for (char c : sysinfo::host_name().substr(0, 32))
    tag += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' ? c : '_';
  return tag;
}

// Where the lock and the socket go: "<stem>.lock" and "<stem>.sock" in `dir`.
struct Place {
  fs::path dir;
  std::string stem;
};

// The user's runtime directory, with the program's name as the stem; or,
// without one, a directory made owner-only in the user's cache directory
// ($XDG_CACHE_HOME, or ~/.cache), named for the program and this computer so
// that a home shared between computers holds one claim on each, with a short
// stem that keeps the socket's path within its limit. Unlike a name under
// /tmp, no other user can take it first.
std::optional<Place> runtime_place(const std::string& name) {
  if (auto xdg = sysinfo::getenv("XDG_RUNTIME_DIR"); xdg && !xdg->empty()) return Place{fs::path(*xdg), name};
  fs::path cache;
  if (auto xdg_cache = sysinfo::getenv("XDG_CACHE_HOME"); xdg_cache && fs::path(*xdg_cache).is_absolute()) {
    cache = *xdg_cache;
  } else {
    const fs::path home = sysinfo::home_dir();
    if (!home.is_absolute()) return std::nullopt;
    cache = home / ".cache";
  }
  if (::mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  if (!is_users_own(cache)) return std::nullopt;
  const std::string tag = computer_tag();
  const fs::path dir = cache / (name + (tag.empty() ? "" : "-" + tag));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
      (info.st_mode & 0077) != 0) {
    return std::nullopt;
  }
  return Place{dir, "instance"};
}

std::optional<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

bool send_request(const fs::path& socket_path, Request request) {
  const auto address = socket_address(socket_path);
  if (!address) return false;
  const std::string_view text = request_text(request);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(SHOW_REQUEST_WAIT);
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0) {
      const bool sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
      ::close(fd);
      return sent;
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The client's one line, read until its line end, its close, a full buffer,
// REQUEST_READ_WAIT or a wake-up on `wake`; none for anything but a request.
std::optional<Request> read_request(int client, int wake) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(REQUEST_READ_WAIT);
  std::string text;
  char buffer[MAX_REQUEST_BYTES];
  while (text.size() < MAX_REQUEST_BYTES && (text.empty() || text.back() != '\n')) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd fds[2] = {{client, POLLIN, 0}, {wake, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || fds[1].revents != 0) return std::nullopt;
    const ssize_t got = ::recv(client, buffer, MAX_REQUEST_BYTES - text.size(), 0);
    if (got <= 0) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return parse_request(text);
}

}  // namespace

struct SingleInstance::Impl {
  int lock_fd = -1;
  int listen_fd = -1;
  int wake_read = -1;
  int wake_write = -1;
  fs::path socket_path;
  std::function<void(Request)> on_request;
  std::thread listener;

  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_read >= 0) ::close(wake_read);
    if (wake_write >= 0) ::close(wake_write);
    if (lock_fd >= 0) ::close(lock_fd);
  }

  // Accepts requests until woken through the pipe.
  void listen() {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_read, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // Only this user can reach the socket.
      const std::optional<Request> request = read_request(client, wake_read);
      ::close(client);
      if (request && on_request) on_request(*request);
    }
  }
};

SingleInstance::SingleInstance(std::shared_ptr<Impl> impl) : _impl(std::move(impl)) {}

SingleInstance::~SingleInstance() {
  if (_impl->listener.joinable()) {
    const char wake = 1;
    (void)::write(_impl->wake_write, &wake, 1);
    _impl->listener.join();
  }
  // The socket goes only while the lock still says it is ours.
  if (_impl->listen_fd >= 0) ::unlink(_impl->socket_path.c_str());
}

std::unique_ptr<SingleInstance> SingleInstance::claim(const std::string& name,
                                                      std::function<void(Request)> on_request) {
  auto impl = std::make_shared<Impl>();
  const auto place = runtime_place(name);
  if (!place) return std::make_unique<SingleInstance>(impl);
  impl->socket_path = place->dir / (place->stem + ".sock");
  const fs::path lock_path = place->dir / (place->stem + ".lock");

  impl->lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (impl->lock_fd < 0) return std::make_unique<SingleInstance>(impl);
  if (::flock(impl->lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return std::make_unique<SingleInstance>(impl);
    send_request(impl->socket_path, Request::show);
    return nullptr;
  }

  // Ours now: a socket left by an earlier run that ended without clean-up goes.
  const auto address = socket_address(impl->socket_path);
  if (!address) return std::make_unique<SingleInstance>(impl);
  ::unlink(impl->socket_path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::make_unique<SingleInstance>(impl);
  // The directory is the user's own (0700); the socket is made owner-only too.
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0 &&
                     ::chmod(impl->socket_path.c_str(), 0600) == 0;
  int pipe_fds[2];
  if (!bound || ::listen(fd, 8) != 0 || ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ::close(fd);
    return std::make_unique<SingleInstance>(impl);
  }
  impl->listen_fd = fd;
  impl->wake_read = pipe_fds[0];
  impl->wake_write = pipe_fds[1];
  impl->on_request = std::move(on_request);
  impl->listener = std::thread([impl] { impl->listen(); });
  return std::make_unique<SingleInstance>(impl);
}

bool SingleInstance::request_quit(const std::string& name) {
  const auto place = runtime_place(name);
  if (!place) return false;
  const fs::path socket_path = place->dir / (place->stem + ".sock");
  // No socket, no copy to ask; one left by a copy that ended without
  // clean-up refuses the connection until SHOW_REQUEST_WAIT has passed.
  std::error_code error;
  if (!fs::exists(socket_path, error)) return false;
  return send_request(socket_path, Request::quit);
}

}  // namespace marrowfen::instance
