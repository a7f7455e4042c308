#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs/durable_file.h"
#include "platform/logfile/rotating_log.h"
#include "platform/sysinfo/sysinfo.h"

namespace marrowfen::logfile {

namespace fs = std::filesystem;

fs::path user_log_dir(const std::string& unix_name, const std::string& display_name) {
  return sysinfo::user_state_dir(unix_name, display_name);
}

namespace detail {

void ensure_log_directory(const fs::path& directory) { files::ensure_private_directory(directory); }

bool append_private(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool written = true;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) written = false;
  return written;
}

}  // namespace detail

}  // namespace marrowfen::logfile
