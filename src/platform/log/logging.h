#pragma once
// Named, hierarchical loggers in the spirit of the classic logging facilities:
// a record goes to the handlers of its logger and then of each ancestor (while
// `propagate` holds), levels filter at the logger and at each handler, and the
// printf-style message is formatted only when a handler emits the record.
//
// Loggers live for the whole process (they are never destroyed), so background
// threads may log at any time, also while the process exits.

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace marrowfen::log {

enum Level : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", or "Level N".
std::string level_name(int level);

// One argument of a message template. `%s` shows any of them as text, `%d` shows
// a number in decimal (a text that holds no number is shown as it stands).
using LogArg = std::variant<std::string, long long, unsigned long long, double, bool>;

template <typename T>
LogArg to_log_arg(T&& value) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) return LogArg{value};
  else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) return LogArg{static_cast<long long>(value)};
  else if constexpr (std::is_integral_v<D>) return LogArg{static_cast<unsigned long long>(value)};
  else if constexpr (std::is_floating_point_v<D>) return LogArg{static_cast<double>(value)};
  else if constexpr (std::is_base_of_v<std::exception, D>) return LogArg{std::string(value.what())};
  else if constexpr (std::is_array_v<std::remove_reference_t<T>>) return LogArg{std::string(value)};
  else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>)
    return LogArg{value != nullptr ? std::string(value) : std::string("(null)")};
  else return LogArg{std::string(std::forward<T>(value))};
}

struct LogRecord {
  std::string name;                      // the issuing logger's name
  int level = INFO;
  std::string msg;                       // the template, e.g. "Discovered local printer %s at %s."
  std::vector<LogArg> args;
  std::chrono::system_clock::time_point created;
  std::optional<std::string> exc_text;   // description of an attached failure

  // The template with its arguments filled in (`%%` is a literal percent sign).
  std::string message() const;
};

// Formats with a template of `%(asctime)s`, `%(levelname)s`, `%(name)s` and
// `%(message)s` fields. `datefmt` is a strftime pattern in local time; when it is
// empty the time is written as "2026-12-15 23:41:26,123". An attached failure is
// appended on further lines.
class Formatter {
 public:
  explicit Formatter(std::string fmt = "%(message)s", std::string datefmt = "");
  virtual ~Formatter() = default;
  virtual std::string format(const LogRecord& record) const;
  std::string format_time(const LogRecord& record) const;

 private:
  std::string _fmt;
  std::string _datefmt;
};

class Handler {
 public:
  virtual ~Handler() = default;
  void set_level(int level);
  int level() const;
  void set_formatter(std::shared_ptr<const Formatter> formatter);
  std::shared_ptr<const Formatter> formatter() const;
  // Filters by level, then emits. Never throws.
  void handle(const LogRecord& record);
  // Formats the record with this handler's formatter (a plain one when none is set).
  std::string format(const LogRecord& record) const;

 protected:
  virtual void emit(const LogRecord& record) = 0;

 private:
  mutable std::mutex _mutex;
  int _level = NOTSET;
  std::shared_ptr<const Formatter> _formatter;
};

// Writes each formatted record and a line end to a stdio stream (stderr by default).
class StreamHandler : public Handler {
 public:
  explicit StreamHandler(std::FILE* stream = stderr);

 protected:
  void emit(const LogRecord& record) override;

 private:
  std::FILE* _stream;
  std::mutex _write_mutex;
};

class Logger {
 public:
  const std::string& name() const { return _name; }
  void set_level(int level);
  int level() const;
  // The first level set on this logger or an ancestor (the root's when none).
  int effective_level() const;
  bool is_enabled_for(int level) const;
  void add_handler(std::shared_ptr<Handler> handler);
  void remove_handler(const std::shared_ptr<Handler>& handler);
  void set_propagate(bool propagate);
  Logger* parent() const { return _parent; }

  // Builds a record and hands it to the handlers, unless the level is below the
  // logger's effective level.
  void log(int level, std::string_view msg, std::vector<LogArg> args = {},
           std::optional<std::string> exc_text = std::nullopt);

  template <typename... A> void debug(std::string_view msg, A&&... a) { _log_args(DEBUG, msg, std::forward<A>(a)...); }
  template <typename... A> void info(std::string_view msg, A&&... a) { _log_args(INFO, msg, std::forward<A>(a)...); }
  template <typename... A> void warning(std::string_view msg, A&&... a) { _log_args(WARNING, msg, std::forward<A>(a)...); }
  template <typename... A> void error(std::string_view msg, A&&... a) { _log_args(ERROR, msg, std::forward<A>(a)...); }
  template <typename... A> void critical(std::string_view msg, A&&... a) { _log_args(CRITICAL, msg, std::forward<A>(a)...); }
  // Logs at ERROR with the description of `failure` attached.
  template <typename... A> void exception(const std::exception& failure, std::string_view msg, A&&... a) {
    if (!is_enabled_for(ERROR)) return;
    log(ERROR, msg, {to_log_arg(std::forward<A>(a))...}, describe_exception(failure));
  }

  // Text of a failure as attached to a record: its type and its message.
  static std::string describe_exception(const std::exception& failure);

 private:
  friend Logger& get_logger(std::string_view name);
  Logger(std::string name, Logger* parent);
  template <typename... A> void _log_args(int level, std::string_view msg, A&&... a) {
    if (!is_enabled_for(level)) return;
    log(level, msg, {to_log_arg(std::forward<A>(a))...});
  }
  void _call_handlers(const LogRecord& record);

  std::string _name;
  Logger* _parent;
  mutable std::mutex _mutex;
  int _level = NOTSET;
  bool _propagate = true;
  std::vector<std::shared_ptr<Handler>> _handlers;
};

// The logger of that dotted name (the root for an empty name), made on first use
// together with its missing ancestors. The root is named "root" and starts at
// WARNING; every other logger starts at NOTSET, i.e. follows its ancestors.
Logger& get_logger(std::string_view name = "");
Logger& root_logger();

}  // namespace marrowfen::log
