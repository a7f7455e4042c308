#pragma once
// Small helpers shared by the test suite.
//
//   ScopedEnv    sets or unsets one environment variable for a scope, restoring it after.
//   TempDir      a fresh, empty directory that is removed (with its contents) at scope end.
//   LogCapture   collects the records that reach one logger, from any thread.
// Running programs as black boxes: support/process.h (run_process).

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marrowfen/version.h"
#include "platform/log/logging.h"

// Code inside namespace marrowfen reaches GoogleTest's own namespace as ::testing.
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

// One record as a LogCapture saw it.
struct CapturedRecord {
  int level = 0;
  std::string name;                      // the issuing logger
  std::string message;                   // the template with its arguments filled in
  std::optional<std::string> exc_text;   // the attached failure's description
};

// Attaches a collecting handler to a logger (default `marrowfen_connect`, which
// also sees its children's records unless told to keep only its own) and sets
// that logger's level (default DEBUG) for its lifetime; both are undone at
// scope end. Safe from any thread.
//
//   LogCapture logs;
//   run_something();
//   EXPECT_TRUE(logs.contains("Stopping Marrowfen Connect."));
class LogCapture {
 public:
  enum class Records { WithChildren, OwnOnly };
  explicit LogCapture(std::string_view logger_name = log::LOGGER_NAME, int level = log::DEBUG,
                      Records records = Records::WithChildren);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedRecord> records() const;
  // The filled-in messages, in order (of records at this level, if given).
  std::vector<std::string> messages(std::optional<int> level = std::nullopt) const;
  // Whether a record with exactly this message was seen (at this level, if given).
  bool contains(std::string_view message, std::optional<int> level = std::nullopt) const;
  // Whether a record whose message starts with `prefix` was seen (at this level, if given).
  bool contains_prefix(std::string_view prefix, std::optional<int> level = std::nullopt) const;
  // Waits until a record with exactly this message was seen; false on time-out.
  bool wait_for(std::string_view message, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clear();

 private:
  class Collector;
  log::Logger& _logger;
  int _previous_level;
  std::shared_ptr<Collector> _collector;
};

// Polls `done` every 5 ms until it holds or `seconds` have passed; whether it held.
bool eventually(const std::function<bool()>& done, double seconds);

// The whole content of a file as bytes; throws std::runtime_error when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Writes bytes to a file, replacing it.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// An address of no interface of this machine (TEST-NET-1), for binds that must fail.
inline constexpr const char* FOREIGN_ADDRESS = "192.0.2.1";
// Whether this system lets a UDP socket bind FOREIGN_ADDRESS anyway (Wine does),
// so that a bind failure cannot be produced that way.
bool binds_foreign_addresses();

}  // namespace marrowfen::testing
