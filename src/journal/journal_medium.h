#pragma once
// Where a job journal is kept. The journal itself decides what to write and
// when it must be on the disk; the medium only stores. The real one is a file
// in a directory of the caller's choice; tests give one of their own that
// records or fails.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace marrowfen::journal {

// The journal file of the agent `agent_key` ("{server_url}|{agent_id}"):
// "jobs-" and the first 32 hex digits of the key's SHA-256, then ".journal",
// a name that is the same on every system and says nothing of the key.
std::string journal_file_name(const std::string& agent_key);

class JournalMedium {
 public:
  virtual ~JournalMedium() = default;

  // How messages name it (the file's path).
  virtual std::string name() const = 0;
  // Makes this the one writer of the journal: false when another writer (a
  // second program of the same agent) holds it. Throws when that cannot be
  // found out (the directory cannot be made).
  virtual bool claim() = 0;

  struct Stored {
    bool exists = false;
    bool too_large = false;   // larger than the limit given: not read
    bool not_a_file = false;  // a directory, a link or a device where the journal belongs
    std::string text;
  };
  // The journal as it stands. Throws when it exists but cannot be read.
  virtual Stored read(std::uintmax_t limit) = 0;
  // Replaces the whole journal with `text`, on the disk before it returns;
  // later appends go after it.
  virtual void replace(std::string_view text) = 0;
  // Appends at the end of the journal (after a replace only).
  virtual void append(std::string_view line) = 0;
  // Returns once everything appended is on the disk.
  virtual void sync() = 0;
  // The journal's size as this writer has made it.
  virtual std::uintmax_t size() const = 0;
  // Moves the journal out of the way (replacing one moved there before);
  // returns how messages name the new place.
  virtual std::string move_aside() = 0;
  // Removes the journal, one moved aside and the writer's claim.
  virtual void remove() = 0;
};

// The journal of `agent_key` in `directory`, which is made owner-only when
// missing (as the configuration's); the file is created owner-only. Beside it:
// "<name>.lock", the writer's claim, and "<name>.unreadable", a journal that
// could not be read, moved aside.
std::unique_ptr<JournalMedium> file_medium(const std::filesystem::path& directory, const std::string& agent_key);

}  // namespace marrowfen::journal
