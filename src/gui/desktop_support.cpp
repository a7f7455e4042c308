#include "gui/desktop_support.h"

#include <system_error>

#include <QCoreApplication>

#include "marrowfen/version.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/thread/thread_name.h"

namespace marrowfen::gui {

std::string server_url_from_environment() {
  if (auto value = sysinfo::getenv("MARROWFEN_SERVER_URL")) return *value;
  return BUILT_IN_SERVER_URL;
}

const std::string DEFAULT_SERVER_URL = server_url_from_environment();

namespace {

bool has_assets(const std::filesystem::path& root) {
  std::error_code ignored;
  return std::filesystem::is_directory(root / "assets", ignored);
}

}  // namespace

std::filesystem::path resource_root() {
  // Installed: <prefix>/bin/marrowfen-connect with its data in <prefix>/share.
  if (QCoreApplication::instance() != nullptr) {
    std::filesystem::path beside =
        std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()) / ".." / "share" /
        "marrowfen-connect";
    if (has_assets(beside)) return beside.lexically_normal();
  }
  if (has_assets(SOURCE_DIR)) return SOURCE_DIR;
  return INSTALLED_DATA_DIR;
}

std::filesystem::path asset_path(const std::filesystem::path& root, const std::string& name) {
  return root / "assets" / name;
}

QString title_case(const QString& text) {
  QString result;
  result.reserve(text.size());
  bool in_word = false;
  for (QChar ch : text) {
    if (ch.isLetter()) {
      result.append(in_word ? ch.toLower() : ch.toUpper());
      in_word = true;
    } else {
      result.append(ch);
      in_word = false;
    }
  }
  return result;
}

void name_current_thread(const std::string& name) {
  threads::set_current_thread_name(name);
}

void LogQueue::put(std::string text) {
  std::lock_guard lock(_mutex);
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
