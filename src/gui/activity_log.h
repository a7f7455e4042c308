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

// The activity log's queue: a FIFO of texts, filled on any thread and emptied
// on the GUI thread. Never blocks: when it holds `capacity` texts, the oldest
// is dropped to make room for the newest.
class LogQueue {
 public:
  explicit LogQueue(std::size_t capacity = ACTIVITY_QUEUE_LIMIT) : _capacity(capacity) {}
  void put(std::string text);
  // Everything queued now, in queue order, without waiting.
  std::vector<std::string> take_all();

 private:
  const std::size_t _capacity;
  std::mutex _mutex;
  std::deque<std::string> _texts;
};

inline constexpr const char* ACTIVITY_LOG_FORMAT = "%(asctime)s  %(message)s";
inline constexpr const char* ACTIVITY_LOG_TIME_FORMAT = "%H:%M:%S";

// Formats each record ("12:04:59  message", with an attached failure's
// description on further lines) and appends it to its queue. The queue is shared,
// so records logged late by a background thread always have somewhere to go.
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
