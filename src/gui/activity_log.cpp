#include "gui/activity_log.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace marrowfen::gui {

std::string cut_text(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  const std::string mark = ACTIVITY_CUT_MARK;
  std::size_t keep = limit > mark.size() ? limit - mark.size() : 0;
  // Back to the first byte of a character.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  text.resize(keep);
  if (mark.size() <= limit) text += mark;
  return text;
}

std::string pane_text(const std::string& queued) {
  // The date holds no blank: the pane's line begins after the first one.
  const std::size_t blank = queued.find(' ');
  return blank == std::string::npos ? queued : queued.substr(blank + 1);
}

void LogQueue::put(std::string text) {
  text = cut_text(std::move(text), std::min(ACTIVITY_TEXT_BYTE_LIMIT, _byte_capacity));
  std::lock_guard lock(_mutex);
  if (_capacity == 0 || text.size() > _byte_capacity) return;
  while (!_texts.empty() && (_texts.size() >= _capacity || _bytes + text.size() > _byte_capacity)) {
    _bytes -= _texts.front().size();
    _texts.pop_front();
  }
  _bytes += text.size();
  _texts.push_back(std::move(text));
}

std::vector<std::string> LogQueue::take_all() {
  std::lock_guard lock(_mutex);
  std::vector<std::string> texts(std::make_move_iterator(_texts.begin()), std::make_move_iterator(_texts.end()));
  _texts.clear();
  _bytes = 0;
  return texts;
}

QueueLogHandler::QueueLogHandler(std::shared_ptr<LogQueue> queue) : _queue(std::move(queue)) {
  set_formatter(std::make_shared<log::Formatter>(
      ACTIVITY_LOG_FORMAT, std::string(ACTIVITY_LOG_DATE_FORMAT) + " " + ACTIVITY_LOG_TIME_FORMAT));
}

void QueueLogHandler::emit(const log::LogRecord& record) { _queue->put(format(record)); }

}  // namespace marrowfen::gui
