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

// Creates `directory` and its missing parents. On Linux each directory it
// creates is owner-only; directories that exist keep their mode.
void ensure_private_directory(const std::filesystem::path& directory);

// Replaces `directory`/`file_name` with `bytes`: they go to a new temporary
// file named `<temp_stem>-<unique>.tmp` in `directory` (created exclusively,
// owner-only on Linux, never through a link), are flushed to the disk, and the
// file is moved over the target; the move itself is then made durable. Two
// writes at once each finish whole and the later move wins. A failure removes
// the temporary file.
void write_file_atomically(const std::filesystem::path& directory, const std::string& file_name,
                           const std::string& temp_stem, std::string_view bytes);

// The whole file as bytes.
std::string read_file(const std::filesystem::path& path);

}  // namespace marrowfen::files
