/*
 * Replaces a file in one step, so that a reader finds either the old content or the new, and reads
 * files back whole. The bytes go to a temporary file in the target's own directory, are flushed,
 * and only then renamed over the target; the directory is flushed last, because it records the
 * rename. The directory must exist by then, which ensure_private_directory can see to. Failures
 * leave as filesystem_error with the errno of the failed call.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/fs/durable_file.h"

namespace marrowfen::files {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void throw_os_error(const std::string& what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

void write_all(int fd, std::string_view bytes, const fs::path& path) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // A write may take fewer bytes than offered: with 10000 offered and 4096 taken, the next turn
    // offers the remaining 5904.
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw_os_error("cannot write file", path, errno);
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

// Makes a rename inside `directory` survive a crash.
void sync_directory(const fs::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_os_error("cannot open directory", directory, errno);
  const int synced = ::fsync(fd);
  // Saved at once, since close may change errno.
  const int error = errno;
  ::close(fd);
  // Some file systems cannot flush a directory at all; the rename stands.
  if (synced != 0 && error != EINVAL && error != ENOTSUP) {
    throw_os_error("cannot flush directory to disk", directory, error);
  }
}

}  // namespace

void ensure_private_directory(const fs::path& directory) {
  std::error_code ignored;
  if (directory.empty() || fs::is_directory(directory, ignored)) return;
  const fs::path parent = directory.parent_path();
  // The root is its own parent, which ends the recursion; a relative path ends it at the empty
  // parent.
  if (parent != directory) ensure_private_directory(parent);
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    throw_os_error("cannot create directory", directory, errno);
  }
}

void write_file_atomically(const fs::path& directory, const std::string& file_name, const std::string& temp_stem,
                           std::string_view bytes, Readers readers) {
  std::string temp = (directory / (temp_stem + "-XXXXXX.tmp")).string();
  // The 4 is the length of ".tmp"; the six X before it are replaced inside temp, which then holds
  // the real name.
  const int fd = ::mkostemps(temp.data(), 4, O_CLOEXEC);  // owner-only, O_EXCL
  if (fd < 0) throw_os_error("cannot create file", temp, errno);
  try {
    // Readable before it is moved into place, so no reader meets it closed.
    if (readers == Readers::everyone && ::fchmod(fd, 0644) != 0) throw_os_error("cannot share file", temp, errno);
    write_all(fd, bytes, temp);
    if (::fsync(fd) != 0) throw_os_error("cannot flush file to disk", temp, errno);
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  // A delayed write error can surface at close, so the rename waits for its result.
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    throw_os_error("cannot write file", temp, error);
  }
  if (::rename(temp.c_str(), (directory / file_name).c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    throw_os_error("cannot move file into place", directory / file_name, error);
  }
  sync_directory(directory);
}

std::string read_file(const fs::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) throw_os_error("cannot open file", path, errno);
  std::string bytes;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) bytes.append(buffer, got);
  // fread returns 0 both at the end and on an error; ferror tells them apart.
  const bool failed = std::ferror(file) != 0;
  const int error = errno;
  std::fclose(file);
  if (failed) throw_os_error("cannot read file", path, error);
  return bytes;
}

}  // namespace marrowfen::files
