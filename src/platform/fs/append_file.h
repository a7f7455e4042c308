#pragma once
// Files that grow at their end only, for records that must outlive a crash or
// a power cut: each append is written whole at the end, and sync() returns
// once everything appended so far is on the disk. Beside them, a lock file
// that one holder at a time may claim, so that a file has one writer. Failures
// of the system are std::filesystem::filesystem_error carrying the system's
// description.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace marrowfen::files {

class AppendFile {
 public:
  // Opens `path` for appending, creating it when missing: owner-only (Linux:
  // mode 0600; Windows: full control for the user and SYSTEM only), never
  // through a symbolic link. Readers may open the file meanwhile.
  explicit AppendFile(const std::filesystem::path& path);
  ~AppendFile();
  AppendFile(AppendFile&&) noexcept;
  AppendFile& operator=(AppendFile&&) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Writes `bytes` at the end. When it fails (a full disk, an I/O error), part
  // of them may stand at the end of the file.
  void append(std::string_view bytes);
  // Returns once the bytes appended so far, and the size that reaches them, are
  // on the disk (Linux: fdatasync; Windows: FlushFileBuffers); after the file
  // was created, the first sync also makes its name in the directory durable.
  void sync();
  // The size of the file, as this writer has made it.
  std::uintmax_t size() const;
  const std::filesystem::path& path() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> _impl;
};

// A claim on a lock file: held until destroyed or until the process ends in
// any way (killed included), by one holder at a time, whether the other holder
// is another process or another claim of this one.
class FileLock {
 public:
  // Claims `path`, created owner-only when missing, without waiting: none
  // when another holder has it. Throws when the file cannot be made or opened.
  static std::optional<FileLock> try_claim(const std::filesystem::path& path);

  ~FileLock();
  FileLock(FileLock&&) noexcept;
  FileLock& operator=(FileLock&&) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  const std::filesystem::path& path() const;

  struct Impl;
  explicit FileLock(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> _impl;
};

}  // namespace marrowfen::files
