/*
 * Builds a sibling temporary path by swapping the extension ("a/b.json" gives "a/b.tmp") and
 * creates directories with their missing parents.
 */
#include "platform/fs/durable_file.h"

namespace marrowfen::files {

std::filesystem::path temporary_path_for(const std::filesystem::path& path) {
  std::filesystem::path temp = path;
  temp.replace_extension(".tmp");
  return temp;
}

void ensure_directory(const std::filesystem::path& directory) { std::filesystem::create_directories(directory); }

}  // namespace marrowfen::files
