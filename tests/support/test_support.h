#pragma once
// Small helpers shared by the test suite.
//
//   ScopedEnv    sets or unsets one environment variable for a scope, restoring it after.
//   TempDir      a fresh, empty directory that is removed (with its contents) at scope end.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace marrowfen::testing {

// Sets (or, given no value, unsets) an environment variable until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string _name;
  std::optional<std::string> _previous;
};

// A fresh directory under the system's temporary directory, removed at scope end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return _path; }
  // A path inside the directory.
  std::filesystem::path operator/(const std::filesystem::path& name) const { return _path / name; }

 private:
  std::filesystem::path _path;
};

// The whole content of a file as bytes; throws std::runtime_error when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Writes bytes to a file, replacing it.
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace marrowfen::testing
