#include "platform/log/logging.h"

#include <cxxabi.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <typeinfo>

#include "platform/log/local_time.h"
#include "platform/text/display.h"

namespace marrowfen::log {

namespace {

// Python-like text of a floating-point number: the shortest digits that read
// back to the same value, positional between 1e-4 and 1e16 (with ".0" for whole
// numbers), otherwise "d.ddde+XX".
std::string float_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string scientific(buffer, result.ptr);
  const auto e = scientific.find('e');
  std::string mantissa = scientific.substr(0, e);
  const int exponent = std::atoi(scientific.c_str() + e + 1);
  std::string sign;
  if (!mantissa.empty() && mantissa[0] == '-') {
    sign = "-";
    mantissa.erase(0, 1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  if (exponent >= -4 && exponent < 16) {
    std::string out;
    if (exponent < 0) {
      out = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    } else {
      const auto whole = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= whole) out = digits + std::string(whole - digits.size(), '0') + ".0";
      else out = digits.substr(0, whole) + "." + digits.substr(whole);
    }
    return sign + out;
  }
  char exp_text[16];
  std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
  return sign + mantissa + exp_text;
}

std::string as_string(const LogArg& arg) {
  struct Visitor {
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(long long v) const { return std::to_string(v); }
    std::string operator()(unsigned long long v) const { return std::to_string(v); }
    std::string operator()(double v) const { return float_text(v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
  };
  return std::visit(Visitor{}, arg);
}

std::string as_decimal(const LogArg& arg) {
  struct Visitor {
    std::string operator()(const std::string& v) const {
      long long whole = 0;
      const char* end = v.data() + v.size();
      auto parsed = std::from_chars(v.data(), end, whole);
      if (parsed.ec == std::errc() && parsed.ptr == end) return std::to_string(whole);
      double real = 0;
      auto parsed_real = std::from_chars(v.data(), end, real);
      if (parsed_real.ec == std::errc() && parsed_real.ptr == end) return (*this)(real);
      return v;
    }
    std::string operator()(long long v) const { return std::to_string(v); }
    std::string operator()(unsigned long long v) const { return std::to_string(v); }
    std::string operator()(double v) const {
      if (!std::isfinite(v)) return float_text(v);
      char buffer[400];
      std::snprintf(buffer, sizeof buffer, "%.0f", std::trunc(v));
      return std::string(buffer) == "-0" ? "0" : buffer;
    }
    std::string operator()(bool v) const { return v ? "1" : "0"; }
  };
  return std::visit(Visitor{}, arg);
}

// All loggers by name. Made on first use and never destroyed, so that logging
// stays safe while static objects are torn down at process exit.
struct Registry {
  std::mutex mutex;
  std::map<std::string, Logger*, std::less<>> loggers;
  Logger* root = nullptr;
};

Registry& registry() {
  static Registry* const instance = new Registry();
  return *instance;
}

// Text from outside as a log line shows it: URLs without their secrets, and no
// character that could forge a line or rewrite the terminal.
std::string shown(const std::string& text) { return text::escape_control_characters(text::redact_urls(text)); }

}  // namespace

std::string level_name(int level) {
  switch (level) {
    case NOTSET: return "NOTSET";
    case DEBUG: return "DEBUG";
    case INFO: return "INFO";
    case WARNING: return "WARNING";
    case ERROR: return "ERROR";
    case CRITICAL: return "CRITICAL";
    default: return "Level " + std::to_string(level);
  }
}

std::string LogRecord::message() const {
  // Without arguments the template is the message as it stands.
  if (args.empty()) return msg;
  std::string out;
  out.reserve(msg.size() + 16 * args.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < msg.size(); ++i) {
    const char c = msg[i];
    if (c != '%' || i + 1 == msg.size()) {
      out += c;
      continue;
    }
    const char directive = msg[i + 1];
    if (directive == '%') {
      out += '%';
      ++i;
    } else if ((directive == 's' || directive == 'd') && next < args.size()) {
      out += directive == 's' ? as_string(args[next]) : as_decimal(args[next]);
      ++next;
      ++i;
    } else {
      // An unknown directive, or one without an argument, stays as written.
      out += c;
    }
  }
  return out;
}

Formatter::Formatter(std::string fmt, std::string datefmt) : _fmt(std::move(fmt)), _datefmt(std::move(datefmt)) {}

std::string Formatter::format_time(const LogRecord& record) const {
  const auto since_epoch = record.created.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  const std::tm local = local_time(t);
  const std::string pattern = _datefmt.empty() ? "%Y-%m-%d %H:%M:%S" : _datefmt;
  std::string out(64 + 4 * pattern.size(), '\0');
  std::size_t written = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    written = std::strftime(out.data(), out.size(), pattern.c_str(), &local);
    if (written != 0 || pattern.empty()) break;
    out.resize(out.size() * 4);
  }
  out.resize(written);
  if (_datefmt.empty()) {
    char ms[8];
    std::snprintf(ms, sizeof ms, ",%03d", static_cast<int>(millis));
    out += ms;
  }
  return out;
}

std::string Formatter::format(const LogRecord& record) const {
  static constexpr std::string_view FIELDS[] = {"asctime", "levelname", "name", "message"};
  std::string out;
  out.reserve(_fmt.size() + record.msg.size() + 64);
  for (std::size_t i = 0; i < _fmt.size(); ++i) {
    const char c = _fmt[i];
    if (c == '%' && i + 1 < _fmt.size() && _fmt[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    bool replaced = false;
    if (c == '%' && i + 1 < _fmt.size() && _fmt[i + 1] == '(') {
      const auto close = _fmt.find(")s", i + 2);
      if (close != std::string::npos) {
        const std::string_view field(_fmt.data() + i + 2, close - i - 2);
        for (std::size_t f = 0; f < std::size(FIELDS); ++f) {
          if (field != FIELDS[f]) continue;
          switch (f) {
            case 0: out += format_time(record); break;
            case 1: out += level_name(record.level); break;
            case 2: out += record.name; break;
            default: out += shown(record.message()); break;
          }
          i = close + 1;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += c;
  }
  if (record.exc_text && !record.exc_text->empty()) {
    if (out.empty() || out.back() != '\n') out += '\n';
    out += shown(*record.exc_text);
  }
  return out;
}

void Handler::set_level(int level) {
  std::lock_guard lock(_mutex);
  _level = level;
}

int Handler::level() const {
  std::lock_guard lock(_mutex);
  return _level;
}

void Handler::set_formatter(std::shared_ptr<const Formatter> formatter) {
  std::lock_guard lock(_mutex);
  _formatter = std::move(formatter);
}

std::shared_ptr<const Formatter> Handler::formatter() const {
  std::lock_guard lock(_mutex);
  return _formatter;
}

void Handler::handle(const LogRecord& record) {
  if (record.level < level()) return;
  try {
    emit(record);
  } catch (...) {
    // A handler that fails must not take its caller down; the record is lost.
  }
}

std::string Handler::format(const LogRecord& record) const {
  if (auto formatter = this->formatter()) return formatter->format(record);
  return Formatter().format(record);
}

StreamHandler::StreamHandler(std::FILE* stream) : _stream(stream) {}

void StreamHandler::emit(const LogRecord& record) {
  std::string text = format(record);
  text += '\n';
  std::lock_guard lock(_write_mutex);
  std::fwrite(text.data(), 1, text.size(), _stream);
  std::fflush(_stream);
}

Logger::Logger(std::string name, Logger* parent) : _name(std::move(name)), _parent(parent) {}

void Logger::set_level(int level) {
  std::lock_guard lock(_mutex);
  _level = level;
}

int Logger::level() const {
  std::lock_guard lock(_mutex);
  return _level;
}

int Logger::effective_level() const {
  for (const Logger* logger = this; logger != nullptr; logger = logger->_parent) {
    const int level = logger->level();
    if (level != NOTSET) return level;
  }
  return NOTSET;
}

bool Logger::is_enabled_for(int level) const { return level >= effective_level(); }

void Logger::add_handler(std::shared_ptr<Handler> handler) {
  if (!handler) return;
  std::lock_guard lock(_mutex);
  for (const auto& present : _handlers)
    if (present == handler) return;
  _handlers.push_back(std::move(handler));
}

void Logger::remove_handler(const std::shared_ptr<Handler>& handler) {
  std::lock_guard lock(_mutex);
  std::erase(_handlers, handler);
}

void Logger::set_propagate(bool propagate) {
  std::lock_guard lock(_mutex);
  _propagate = propagate;
}

void Logger::log(int level, std::string_view msg, std::vector<LogArg> args, std::optional<std::string> exc_text) {
  if (!is_enabled_for(level)) return;
  LogRecord record;
  record.name = _name;
  record.level = level;
  record.msg = std::string(msg);
  record.args = std::move(args);
  record.created = std::chrono::system_clock::now();
  record.exc_text = std::move(exc_text);
  _call_handlers(record);
}

void Logger::_call_handlers(const LogRecord& record) {
  for (Logger* logger = this; logger != nullptr; logger = logger->_parent) {
    std::vector<std::shared_ptr<Handler>> handlers;
    bool propagate;
    {
      std::lock_guard lock(logger->_mutex);
      handlers = logger->_handlers;
      propagate = logger->_propagate;
    }
    // Outside the lock, so that a handler may itself log or change handlers.
    for (const auto& handler : handlers) handler->handle(record);
    if (!propagate) break;
  }
}

std::string Logger::describe_exception(const std::exception& failure) {
  const char* mangled = typeid(failure).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string type = (status == 0 && demangled != nullptr) ? demangled : mangled;
  std::free(demangled);
  const std::string what = failure.what();
  return what.empty() ? type : type + ": " + what;
}

Logger& get_logger(std::string_view name) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (reg.root == nullptr) {
    reg.root = new Logger("root", nullptr);
    reg.root->_level = WARNING;
  }
  if (name.empty()) return *reg.root;
  if (auto found = reg.loggers.find(name); found != reg.loggers.end()) return *found->second;
  // Make the missing ancestors first, so that every logger's parent is fixed
  // when it is made: "a.b.c" has the parent "a.b", whose parent is "a".
  Logger* parent = reg.root;
  std::size_t start = 0;
  while (true) {
    const auto dot = name.find('.', start);
    const std::string_view prefix = name.substr(0, dot);
    auto found = reg.loggers.find(prefix);
    if (found == reg.loggers.end()) {
      Logger* made = new Logger(std::string(prefix), parent);
      found = reg.loggers.emplace(std::string(prefix), made).first;
    }
    parent = found->second;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return *parent;
}

Logger& root_logger() { return get_logger(""); }

}  // namespace marrowfen::log
