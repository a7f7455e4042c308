#pragma once
// Small files that must survive a crash or power cut whole: written to a
// temporary file beside the target, flushed to the disk, then moved over the
// target in one step, so readers see the old file or the new one, never a part.
// Failures of the system are std::filesystem::filesystem_error carrying the
// system's description.

#include <filesystem>
#include <string>
#include <string_view>

namespace marrowfen::files {

// The temporary file beside `path`: its extension replaced by ".tmp"
// ("config.json" -> "config.tmp").
std::filesystem::path temporary_path_for(const std::filesystem::path& path);

// Creates the directory with its parents; an existing one is fine.
void ensure_directory(const std::filesystem::path& directory);

// Writes `bytes` to temporary_path_for(path) (replacing any such file), makes
// sure they reached the disk and moves the file over `path` (replacing it).
// A failure can leave the temporary file behind; the next write replaces it.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// The whole file as bytes.
std::string read_file(const std::filesystem::path& path);

}  // namespace marrowfen::files
