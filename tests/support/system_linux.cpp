#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "support/system.h"

namespace marrowfen::testing {

std::optional<std::string> get_environment(const std::string& name) {
  if (const char* value = std::getenv(name.c_str())) return std::string(value);
  return std::nullopt;
}

void set_environment(const std::string& name, const std::optional<std::string>& value) {
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
}

std::filesystem::path make_temporary_directory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "marrowfen-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  return pattern;
}

long process_id() { return static_cast<long>(::getpid()); }

bool has_posix_files() { return true; }

bool can_count_threads_by_name() { return true; }

}  // namespace marrowfen::testing
