#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/fs/append_file.h"

namespace marrowfen::files {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void throw_os_error(const std::string& what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Opens `path` owner-only, creating it when missing, never through a link;
// whether it was created is reported in `created`.
int open_private(const fs::path& path, int flags, bool& created) {
  created = false;
  while (true) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    if (errno != ENOENT) throw_os_error("cannot open file", path, errno);
    fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      created = true;
      return fd;
    }
    // Made by someone else in between: open that one.
    if (errno != EEXIST && errno != EINTR) throw_os_error("cannot create file", path, errno);
  }
}

}  // namespace

struct AppendFile::Impl {
  fs::path path;
  int fd = -1;
  std::uintmax_t size = 0;
  bool directory_unsynced = false;   // created, its name not yet flushed

  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

AppendFile::AppendFile(const fs::path& path) : _impl(std::make_unique<Impl>()) {
  _impl->path = path;
  bool created = false;
  _impl->fd = open_private(path, O_WRONLY | O_APPEND, created);
  _impl->directory_unsynced = created;
  struct stat status{};
  if (::fstat(_impl->fd, &status) != 0) throw_os_error("cannot read file status", path, errno);
  if (!S_ISREG(status.st_mode)) throw_os_error("not a regular file", path, EINVAL);
  _impl->size = static_cast<std::uintmax_t>(status.st_size);
}

AppendFile::~AppendFile() = default;
AppendFile::AppendFile(AppendFile&&) noexcept = default;
AppendFile& AppendFile::operator=(AppendFile&&) noexcept = default;

void AppendFile::append(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(_impl->fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw_os_error("cannot write file", _impl->path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
    _impl->size += static_cast<std::uintmax_t>(written);
  }
}

void AppendFile::sync() {
  if (::fdatasync(_impl->fd) != 0) throw_os_error("cannot flush file to disk", _impl->path, errno);
  if (!_impl->directory_unsynced) return;
  const fs::path directory = _impl->path.has_parent_path() ? _impl->path.parent_path() : fs::path(".");
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_os_error("cannot open directory", directory, errno);
  const int synced = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  // Some file systems cannot flush a directory at all; the name stands.
  if (synced != 0 && error != EINVAL && error != ENOTSUP) {
    throw_os_error("cannot flush directory to disk", directory, error);
  }
  _impl->directory_unsynced = false;
}

std::uintmax_t AppendFile::size() const { return _impl->size; }
const fs::path& AppendFile::path() const { return _impl->path; }

struct FileLock::Impl {
  fs::path path;
  int fd = -1;
  ~Impl() {
    if (fd >= 0) ::close(fd);   // releases the lock
  }
};

FileLock::FileLock(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}
FileLock::~FileLock() = default;
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
const fs::path& FileLock::path() const { return _impl->path; }

std::optional<FileLock> FileLock::try_claim(const fs::path& path) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  bool created = false;
  impl->fd = open_private(path, O_RDWR, created);
  // flock belongs to the open file: a second claim in this process, on a
  // descriptor of its own, is refused like another process's.
  while (::flock(impl->fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::nullopt;
    throw_os_error("cannot lock file", path, errno);
  }
  return FileLock(std::move(impl));
}

}  // namespace marrowfen::files
