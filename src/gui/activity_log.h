#pragma once
// The activity log's way from any thread to the connected page: a queue of
// formatted texts and the log handler that fills it.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log/logging.h"

namespace marrowfen::gui {

// How many texts the activity log's queue holds, and how many lines the activity
// pane keeps: a desktop left running for months logs a line every minute and
// more on every change, so both keep the newest and drop the oldest. A few
// thousand lines are days of a quiet agent and hours of a busy one.
inline constexpr std::size_t ACTIVITY_QUEUE_LIMIT = 5000;
inline constexpr int ACTIVITY_LINE_LIMIT = 5000;
// Lines can be long (a failure's description, a report naming many printers),
// so bytes are bounded too: each text is cut to ACTIVITY_TEXT_BYTE_LIMIT (at a
// character's boundary, ending in ACTIVITY_CUT_MARK), the queue holds at most
// ACTIVITY_QUEUE_BYTE_LIMIT bytes of texts, and the pane at most
// ACTIVITY_CHARACTER_LIMIT characters, dropping its oldest lines first.
inline constexpr std::size_t ACTIVITY_TEXT_BYTE_LIMIT = 16 * 1024;
inline constexpr std::size_t ACTIVITY_QUEUE_BYTE_LIMIT = 1024 * 1024;
inline constexpr int ACTIVITY_CHARACTER_LIMIT = 1024 * 1024;
inline constexpr const char* ACTIVITY_CUT_MARK = " \u2026 (cut)";

// The activity log's queue: a FIFO of texts, filled on any thread and emptied
// on the GUI thread. Never blocks: when it holds `capacity` texts or the newest
// would take it past `byte_capacity` bytes, the oldest are dropped to make room
// for the newest (cut to ACTIVITY_TEXT_BYTE_LIMIT first).
class LogQueue {
 public:
  explicit LogQueue(std::size_t capacity = ACTIVITY_QUEUE_LIMIT, std::size_t byte_capacity = ACTIVITY_QUEUE_BYTE_LIMIT)
      : _capacity(capacity), _byte_capacity(byte_capacity) {}
  void put(std::string text);
  // Everything queued now, in queue order, without waiting.
  std::vector<std::string> take_all();

 private:
  const std::size_t _capacity;
  const std::size_t _byte_capacity;
  std::mutex _mutex;
  std::deque<std::string> _texts;
  std::size_t _bytes = 0;  // of all texts held
};

// The pane's lines: "12:04:59  message", local time. The log file's lines, which
// span days, are the same with the date before them: "2026-12-15 12:04:59  message".
inline constexpr const char* ACTIVITY_LOG_FORMAT = "%(asctime)s  %(message)s";
inline constexpr const char* ACTIVITY_LOG_TIME_FORMAT = "%H:%M:%S";
inline constexpr const char* ACTIVITY_LOG_DATE_FORMAT = "%Y-%m-%d";

// `text` cut to at most `limit` bytes, at a UTF-8 character's boundary, ending
// in ACTIVITY_CUT_MARK when cut.
std::string cut_text(std::string text, std::size_t limit);

// A queued text as the pane shows it: without the date that begins it.
std::string pane_text(const std::string& queued);

// Formats each record as the log file writes it ("2026-12-15 12:04:59  message",
// with an attached failure's description on further lines) and appends it to
// its queue. The queue is shared, so records logged late by a background
// thread always have somewhere to go.
class QueueLogHandler : public log::Handler {
 public:
  explicit QueueLogHandler(std::shared_ptr<LogQueue> queue);
  const std::shared_ptr<LogQueue>& queue() const { return _queue; }

 protected:
  void emit(const log::LogRecord& record) override;

 private:
  std::shared_ptr<LogQueue> _queue;
};

}  // namespace marrowfen::gui
