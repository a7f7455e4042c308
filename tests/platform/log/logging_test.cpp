#include "marrowfen/version.h"
#include "platform/log/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <thread>

#include "support/test_support.h"

namespace marrowfen::log {
namespace {

using ::testing::ElementsAre;

// Each test uses loggers of its own, so that levels and handlers set here do not
// leak into other tests.
std::string unique_name(std::string_view stem) {
  static std::atomic<int> counter{0};
  return "logging_test." + std::string(stem) + std::to_string(counter++);
}

// A record stamped with a given local time.
LogRecord record_at(int year, int month, int day, int hour, int minute, int second, int millis) {
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;
  LogRecord record;
  record.name = "marrowfen_connect";
  record.level = INFO;
  record.msg = "Heartbeat sent; %d local printer(s) available.";
  record.args = {2};
  record.created = std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(millis);
  return record;
}

TEST(LogRecordMessage, FillsTemplates) {
  const struct {
    const char* msg;
    std::vector<LogArg> args;
    std::string expected;
  } cases[] = {
      {"Discovered local printer %s at %s.", {"Front desk", "http://10.0.0.7:8080"},
       "Discovered local printer Front desk at http://10.0.0.7:8080."},
      {"%d printer(s)", {3}, "3 printer(s)"},
      {"%d printer(s)", {-3ll}, "-3 printer(s)"},
      {"%d printer(s)", {18446744073709551615ull}, "18446744073709551615 printer(s)"},
      {"%d printer(s)", {"7"}, "7 printer(s)"},
      {"%d second(s)", {2.9}, "2 second(s)"},
      {"%d second(s)", {true}, "1 second(s)"},
      {"port %d", {"not a number"}, "port not a number"},
      {"%s copies", {2}, "2 copies"},
      {"%s", {true}, "true"},
      {"%s %s %s %s %s", {1.0, 0.5, 1e16, 0.0001, 1.5e-5}, "1.0 0.5 1e+16 0.0001 1.5e-05"},
      {"%s %s", {123456.789, -2.0}, "123456.789 -2.0"},
      {"100%% of %s", {"jobs"}, "100% of jobs"},
      {"no arguments: 100%% %s %d", {}, "no arguments: 100%% %s %d"},
      {"missing %s and %s", {"one"}, "missing one and %s"},
      {"unknown %x and %s", {"s"}, "unknown %x and s"},
      {"ends with %", {"x"}, "ends with %"},
  };
  for (const auto& c : cases) {
    LogRecord record;
    record.msg = c.msg;
    record.args = c.args;
    EXPECT_EQ(record.message(), c.expected) << c.msg;
  }
  const char* missing = nullptr;
  EXPECT_EQ(std::get<std::string>(to_log_arg(missing)), "(null)");
}

TEST(LogFormatter, CommandLineAndActivityForms) {
  const LogRecord record = record_at(2026, 12, 15, 23, 41, 26, 123);
  EXPECT_EQ(Formatter("%(asctime)s %(levelname)s %(name)s: %(message)s").format(record),
            "2026-12-15 23:41:26,123 INFO marrowfen_connect: Heartbeat sent; 2 local printer(s) available.");
  EXPECT_EQ(Formatter("%(asctime)s  %(message)s", "%H:%M:%S").format(record),
            "23:41:26  Heartbeat sent; 2 local printer(s) available.");
  EXPECT_EQ(Formatter("%(asctime)s", "").format(record_at(2027, 1, 2, 3, 4, 5, 7)), "2027-01-02 03:04:05,007");
  // Unknown fields and a literal percent sign.
  EXPECT_EQ(Formatter("[%(thread)s] 50%% %(levelname)s").format(record), "[%(thread)s] 50% INFO");
  EXPECT_EQ(Formatter().format(record), "Heartbeat sent; 2 local printer(s) available.");
}

// Printer names, printer answers and service messages come from outside: a line
// end in them must not start a forged line, an escape sequence must not reach
// the terminal, and a URL must not show its user information or query.
TEST(LogFormatter, OutsideTextStaysOnItsLineAndWithoutSecrets) {
  LogRecord record = record_at(2026, 12, 15, 23, 41, 26, 123);
  record.msg = "Discovered local printer %s at %s.";
  record.args = {"Bay\n23:41:27  Stopping Marrowfen Connect.\x1b]0;owned\x07 M\xc3\xbcnchen",
                 "http://admin:pw@10.0.0.7:8100"};
  record.exc_text = "marrowfen::http::RequestFailure: 403 Client Error: Forbidden for url: "
                    "https://s3.example/l.pdf?X-Amz-Signature=f00\nforged line";
  EXPECT_EQ(Formatter("%(asctime)s  %(message)s", "%H:%M:%S").format(record),
            "23:41:26  Discovered local printer Bay\\n23:41:27  Stopping Marrowfen Connect.\\x1b]0;owned\\x07 "
            "M\xc3\xbcnchen at http://10.0.0.7:8100.\n"
            "marrowfen::http::RequestFailure: 403 Client Error: Forbidden for url: https://s3.example/l.pdf\\nforged "
            "line");
}

TEST(LogFormatter, LevelNames) {
  const std::pair<int, const char*> cases[] = {{DEBUG, "DEBUG"}, {INFO, "INFO"}, {WARNING, "WARNING"},
                                               {ERROR, "ERROR"}, {CRITICAL, "CRITICAL"}, {25, "Level 25"}};
  for (const auto& [level, name] : cases) EXPECT_EQ(level_name(level), name);
}

class ThrowingHandler : public Handler {
 protected:
  void emit(const LogRecord&) override { throw std::runtime_error("handler broke"); }
};

struct CustomFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST(LogException, DescriptionFollowsOnFurtherLines) {
  const std::string name = unique_name("exception");
  Logger& logger = get_logger(name);
  logger.set_level(DEBUG);
  auto throwing = std::make_shared<ThrowingHandler>();
  logger.add_handler(throwing);  // must not stop the record or the caller
  testing::LogCapture capture(name);

  logger.exception(CustomFailure("checksum mismatch"), "Failed to download print job %s.", "job-1");
  ASSERT_EQ(capture.records().size(), 1u);
  const auto record = capture.records()[0];
  EXPECT_EQ(record.level, ERROR);
  EXPECT_EQ(record.message, "Failed to download print job job-1.");
  EXPECT_EQ(record.exc_text, "marrowfen::log::(anonymous namespace)::CustomFailure: checksum mismatch");

  LogRecord formatted;
  formatted.name = name;
  formatted.level = ERROR;
  formatted.msg = "Connection stopped: %s";
  formatted.args = {"boom"};
  formatted.exc_text = Logger::describe_exception(std::runtime_error("boom"));
  EXPECT_EQ(Formatter("%(levelname)s %(message)s").format(formatted),
            "ERROR Connection stopped: boom\nstd::runtime_error: boom");
  EXPECT_EQ(Logger::describe_exception(std::runtime_error("")), "std::runtime_error");
  logger.remove_handler(throwing);
}

TEST(LogHierarchy, ChildRecordsReachAncestorsUntilPropagationStops) {
  const std::string parent_name = unique_name("parent");
  Logger& child = get_logger(parent_name + ".mid.child");
  Logger& mid = get_logger(parent_name + ".mid");
  Logger& parent = get_logger(parent_name);
  EXPECT_EQ(child.parent(), &mid);
  EXPECT_EQ(mid.parent(), &parent);
  EXPECT_EQ(parent.parent(), &get_logger("logging_test"));
  EXPECT_EQ(get_logger("logging_test").parent(), &root_logger());
  EXPECT_EQ(&get_logger(parent_name + ".mid.child"), &child);
  EXPECT_EQ(root_logger().name(), "root");
  EXPECT_EQ(get_logger(DISCOVERY_LOGGER_NAME).parent(), &get_logger(LOGGER_NAME));

  testing::LogCapture at_parent(parent_name, INFO);
  testing::LogCapture at_child(child.name(), NOTSET);
  // The child has no level of its own: the parent's INFO applies to it.
  EXPECT_EQ(child.effective_level(), INFO);
  child.debug("dropped");
  child.info("from child %s", 1);
  mid.warning("from mid");
  EXPECT_THAT(at_parent.messages(), ElementsAre("from child 1", "from mid"));
  EXPECT_THAT(at_child.messages(), ElementsAre("from child 1"));
  EXPECT_EQ(at_parent.records()[0].name, child.name());

  mid.set_propagate(false);
  child.error("stops at mid");
  mid.set_propagate(true);
  EXPECT_THAT(at_parent.messages(), ElementsAre("from child 1", "from mid"));
  EXPECT_THAT(at_child.messages(), ElementsAre("from child 1", "stops at mid"));
}

class CountingHandler : public Handler {
 public:
  std::atomic<int> emitted{0};

 protected:
  void emit(const LogRecord& record) override {
    format(record);
    ++emitted;
  }
};

// An argument that counts how often it is turned into text.
struct Costly {
  static inline std::atomic<int> conversions{0};
  operator std::string() const {
    ++conversions;
    return "costly";
  }
};

TEST(LogLevels, LoggerAndHandlerFilterAndDisabledCallsDoNoWork) {
  const std::string name = unique_name("levels");
  Logger& logger = get_logger(name);
  auto handler = std::make_shared<CountingHandler>();
  handler->set_level(WARNING);
  logger.add_handler(handler);
  logger.add_handler(handler);  // added once only
  testing::LogCapture capture(name, INFO);

  Costly::conversions = 0;
  logger.debug("%s", Costly{});
  EXPECT_EQ(Costly::conversions, 0);
  logger.info("%s", Costly{});
  logger.warning("warning");
  logger.critical("critical");
  EXPECT_EQ(capture.messages().size(), 3u);
  EXPECT_EQ(handler->emitted, 2);  // INFO is below the handler's level

  logger.set_level(ERROR);
  logger.warning("dropped");
  EXPECT_EQ(capture.messages().size(), 3u);
  logger.remove_handler(handler);
}

TEST(LogStreamHandler, WritesFormattedLines) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const std::string name = unique_name("stream");
  Logger& logger = get_logger(name);
  logger.set_level(DEBUG);
  auto handler = std::make_shared<StreamHandler>(file);
  handler->set_formatter(std::make_shared<Formatter>("%(levelname)s %(name)s: %(message)s"));
  logger.add_handler(handler);
  logger.info("Listening for printer discovery responses on UDP %s.", 46001);
  logger.exception(std::invalid_argument("bad"), "Unable: %s", "x");
  logger.remove_handler(handler);

  std::rewind(file);
  char buffer[512] = {};
  const auto size = std::fread(buffer, 1, sizeof buffer - 1, file);
  std::fclose(file);
  EXPECT_EQ(std::string(buffer, size), "INFO " + name + ": Listening for printer discovery responses on UDP 46001.\n" +
                                           "ERROR " + name + ": Unable: x\nstd::invalid_argument: bad\n");
}

TEST(LogThreads, ConcurrentLoggingAndConfiguration) {
  const std::string name = unique_name("threads");
  testing::LogCapture capture(name, DEBUG);
  constexpr int THREADS = 4, RECORDS = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      Logger& logger = get_logger(name + ".worker" + std::to_string(t));
      auto extra = std::make_shared<CountingHandler>();
      for (int i = 0; i < RECORDS; ++i) {
        logger.info("thread %d record %d", t, i);
        if (i % 20 == 0) {
          logger.add_handler(extra);
          logger.remove_handler(extra);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(capture.records().size(), static_cast<std::size_t>(THREADS * RECORDS));
}

TEST(LogThreadsDeathTest, LoggingWhileTheProcessExitsDoesNotCrash) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        Logger& logger = get_logger(LOGGER_NAME);
        logger.set_level(DEBUG);
        auto handler = std::make_shared<StreamHandler>(stderr);
        handler->set_formatter(std::make_shared<Formatter>("%(asctime)s %(levelname)s %(name)s: %(message)s"));
        root_logger().add_handler(handler);
        std::atomic<int> started{0};
        for (int t = 0; t < 3; ++t) {
          std::thread([&started] {
            ++started;
            for (long i = 0;; ++i) get_logger(DISCOVERY_LOGGER_NAME).debug("background record %d", i);
          }).detach();
        }
        while (started < 3) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "background record");
}

}  // namespace
}  // namespace marrowfen::log
