#pragma once
// Small files that must survive a crash or power cut whole: written to a
// temporary file of their own beside the target, flushed to the disk, then
// moved over the target in one step, so readers see the old file or the new
// one, never a part. Failures of the system are
// std::filesystem::filesystem_error carrying the system's description.

#include <filesystem>
#include <string>
#include <string_view>

namespace marrowfen::files {

// Creates `directory` and its missing parents. Each directory it creates is
// owner-only (Linux: mode 0700; Windows: a protected ACL granting the user and
// SYSTEM only, which files created inside inherit); directories that exist keep
// their mode or ACL.
void ensure_private_directory(const std::filesystem::path& directory);

// Who may read a file that write_file_atomically writes.
enum class Readers {
  owner,     // the owner alone (Linux: mode 0600; Windows: the user and SYSTEM)
  everyone,  // every local user as well, reading only (Linux: mode 0644;
             // Windows: the Users group too); the directory still decides
             // who reaches it
  directory,  // whom the directory hands its access on to (Windows: the file
              // takes the inheritable entries of the directory's ACL, as one
              // prepared for a service's account does; Linux, which hands
              // nothing on: the owner alone, mode 0600)
};

// Replaces `directory`/`file_name` with `bytes`: they go to a new temporary
// file named `<temp_stem>-<random>.tmp` in `directory` (created exclusively,
// owner-only unless `readers` says otherwise, never through a link; a random
// name already taken is replaced by another), are flushed to the disk, and the file is moved over the target; the
// move itself is then made durable. Two writes at once each finish whole and
// the later move wins. A failure removes the temporary file. On Windows a
// `<temp_stem>-*.tmp` file untouched for an hour, left by a write that never
// finished, is removed first.
void write_file_atomically(const std::filesystem::path& directory, const std::string& file_name,
                           const std::string& temp_stem, std::string_view bytes, Readers readers = Readers::owner);

// The whole file as bytes.
std::string read_file(const std::filesystem::path& path);

}  // namespace marrowfen::files
