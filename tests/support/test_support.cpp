#include "support/test_support.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/udp/udp_socket.h"
#include "support/system.h"

namespace marrowfen::testing {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : _name(std::move(name)) {
  _previous = get_environment(_name);
  set_environment(_name, value);
}

ScopedEnv::~ScopedEnv() { set_environment(_name, _previous); }

TempDir::TempDir() : _path(make_temporary_directory()) {}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::permissions(_path, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(_path, ignored);
}

class LogCapture::Collector : public log::Handler {
 public:
  // Only this logger's own records, when set.
  std::optional<std::string> only;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<CapturedRecord> records;

 protected:
  void emit(const log::LogRecord& record) override {
    if (only && record.name != *only) return;
    CapturedRecord captured{record.level, record.name, record.message(), record.exc_text};
    std::lock_guard lock(mutex);
    records.push_back(std::move(captured));
    changed.notify_all();
  }
};

LogCapture::LogCapture(std::string_view logger_name, int level, Records records)
    : _logger(log::get_logger(logger_name)),
      _previous_level(_logger.level()),
      _collector(std::make_shared<Collector>()) {
  if (records == Records::OwnOnly) _collector->only = std::string(logger_name);
  _logger.set_level(level);
  _logger.add_handler(_collector);
}

LogCapture::~LogCapture() {
  _logger.remove_handler(_collector);
  _logger.set_level(_previous_level);
}

std::vector<CapturedRecord> LogCapture::records() const {
  std::lock_guard lock(_collector->mutex);
  return _collector->records;
}

std::vector<std::string> LogCapture::messages(std::optional<int> level) const {
  std::vector<std::string> out;
  for (auto& record : records())
    if (!level || record.level == *level) out.push_back(std::move(record.message));
  return out;
}

bool LogCapture::contains(std::string_view message, std::optional<int> level) const {
  for (const auto& record : records())
    if (record.message == message && (!level || record.level == *level)) return true;
  return false;
}

bool LogCapture::contains_prefix(std::string_view prefix, std::optional<int> level) const {
  for (const auto& record : records())
    if (std::string_view(record.message).substr(0, prefix.size()) == prefix && (!level || record.level == *level))
      return true;
  return false;
}

bool LogCapture::wait_for(std::string_view message, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(_collector->mutex);
  return _collector->changed.wait_for(lock, timeout, [&] {
    for (const auto& record : _collector->records)
      if (record.message == message) return true;
    return false;
  });
}

void LogCapture::clear() {
  std::lock_guard lock(_collector->mutex);
  _collector->records.clear();
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

bool eventually(const std::function<bool()>& done, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

bool binds_foreign_addresses() {
  try {
    udp::UdpSocket probe;
    probe.bind(FOREIGN_ADDRESS, 0);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace marrowfen::testing
