#include "gui/activity_log.h"

#include <iterator>
#include <utility>

namespace marrowfen::gui {

void LogQueue::put(std::string text) {
  std::lock_guard lock(_mutex);
  if (_capacity == 0) return;
  while (_texts.size() >= _capacity) _texts.pop_front();
  _texts.push_back(std::move(text));
}

std::vector<std::string> LogQueue::take_all() {
  std::lock_guard lock(_mutex);
  std::vector<std::string> texts(std::make_move_iterator(_texts.begin()), std::make_move_iterator(_texts.end()));
  _texts.clear();
  return texts;
}

QueueLogHandler::QueueLogHandler(std::shared_ptr<LogQueue> queue) : _queue(std::move(queue)) {
  set_formatter(std::make_shared<log::Formatter>(ACTIVITY_LOG_FORMAT, ACTIVITY_LOG_TIME_FORMAT));
}

void QueueLogHandler::emit(const log::LogRecord& record) { _queue->put(format(record)); }

}  // namespace marrowfen::gui
