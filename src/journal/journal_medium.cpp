/*
 * Stores a job journal as one file in a directory, with a lock file beside it as the writer's
 * claim. claim() belongs before any writing, as it makes the directory and takes the lock.
 * replace() writes the whole file and then opens it for appending; append(), sync() and size()
 * work on that open file. So a replace() must come before the first append(), and again after
 * move_aside(), which closes the file.
 */
#include "journal/journal_medium.h"

#include <system_error>
#include <utility>

#include "platform/digest/sha256.h"
#include "platform/fs/append_file.h"
#include "platform/fs/durable_file.h"
#include "platform/sysinfo/sysinfo.h"

namespace marrowfen::journal {

namespace {

namespace fs = std::filesystem;

class FileMedium : public JournalMedium {
 public:
  FileMedium(fs::path directory, const std::string& agent_key)
      : _directory(std::move(directory)), _file_name(journal_file_name(agent_key)) {}

  std::string name() const override { return sysinfo::path_to_utf8(_path()); }

  bool claim() override {
    files::ensure_private_directory(_directory);
    _lock = files::FileLock::try_claim(_directory / (_file_name + ".lock"));
    return _lock.has_value();
  }

  Stored read(std::uintmax_t limit) override {
    Stored stored;
    std::error_code error;
    // The link itself is looked at, not its target, so a link in the journal's place ends as
    // not_a_file and is not followed. A missing file may also set the error code, which is why the
    // type is asked before anything is thrown.
    const fs::file_status status = fs::symlink_status(_path(), error);
    if (error || status.type() == fs::file_type::not_found) {
      if (status.type() == fs::file_type::not_found) return stored;
      throw fs::filesystem_error("cannot read file status", _path(), error);
    }
    stored.exists = true;
    if (status.type() != fs::file_type::regular) {
      stored.not_a_file = true;
      return stored;
    }
    if (fs::file_size(_path()) > limit) {
      stored.too_large = true;
      return stored;
    }
    stored.text = files::read_file(_path());
    return stored;
  }

  void replace(std::string_view text) override {
    // Closed first because the open file stands for the old contents. When the write throws, no
    // file stays open, and append() throws until a later replace() succeeds.
    _file.reset();
    files::write_file_atomically(_directory, _file_name, _file_name, text);
    _file.emplace(_path());
  }

  void append(std::string_view line) override {
    if (!_file) throw fs::filesystem_error("journal not open for appending", _path(),
                                           std::make_error_code(std::errc::bad_file_descriptor));
    _file->append(line);
  }

  void sync() override {
    if (_file) _file->sync();
  }

  std::uintmax_t size() const override { return _file ? _file->size() : 0; }

  std::string move_aside() override {
    _file.reset();
    const fs::path aside = _aside();
    std::error_code ignored;
    // The one moved aside before: std::filesystem::rename does not replace a
    // file on every system.
    fs::remove(aside, ignored);
    fs::rename(_path(), aside);
    return sysinfo::path_to_utf8(aside);
  }

  void remove() override {
    _file.reset();
    // A journal already gone is no error, but one that cannot be deleted throws before the lock is
    // touched, so the claim is kept.
    fs::remove(_path());
    std::error_code ignored;
    fs::remove(_aside(), ignored);
    if (_lock) {
      const fs::path lock = _lock->path();
      // Removed while still held where the system allows it (Linux), so that
      // no other writer claims the name in between; Windows refuses that and
      // removes it once released.
      fs::remove(lock, ignored);
      _lock.reset();
      fs::remove(lock, ignored);
    }
  }

 private:
  fs::path _path() const { return _directory / _file_name; }
  fs::path _aside() const { return _directory / (_file_name + ".unreadable"); }

  fs::path _directory;
  std::string _file_name;
  std::optional<files::FileLock> _lock;
  std::optional<files::AppendFile> _file;
};

}  // namespace

std::string journal_file_name(const std::string& agent_key) {
  return "jobs-" + digest::sha256_hex(agent_key).substr(0, 32) + ".journal";
}

std::unique_ptr<JournalMedium> file_medium(const fs::path& directory, const std::string& agent_key) {
  return std::make_unique<FileMedium>(directory, agent_key);
}

}  // namespace marrowfen::journal
