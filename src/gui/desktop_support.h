#pragma once
// Pieces of the desktop front end that need no window: the server address it
// signs in to, where its images live, the activity-log queue and its handler,
// the title-casing of roles and the naming of its threads.

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "platform/log/logging.h"

namespace marrowfen::gui {

// The address the desktop signs in to: MARROWFEN_SERVER_URL when it is set (even
// empty), otherwise the service's public address. Reads the environment now.
std::string server_url_from_environment();

// Read once, when the desktop front end starts.
extern const std::string DEFAULT_SERVER_URL;

inline constexpr const char* LOGO_ASSET = "marrowfen-connect-logo.png";
inline constexpr const char* MENUBAR_TEMPLATE_ASSET = "marrowfen-connect-menubarTemplate.png";

// The directory holding `assets`, for the running program (resource_root_for
// with its own executable and the directories it was built with).
std::filesystem::path resource_root();

struct ResourceDirs {
  std::filesystem::path installed;  // <configured prefix>/share/marrowfen-connect
  std::filesystem::path source;     // top of the source tree
  std::filesystem::path build;      // the build tree
};
// A program inside its build tree uses the source tree. Any other, installed
// under some prefix or unpacked anywhere, uses <bindir>/../share/marrowfen-connect
// when that holds `assets`, else the configured prefix's data directory (also
// when the executable's location is unknown). Nothing here fails when no
// `assets` directory exists at all.
std::filesystem::path resource_root_for(const std::optional<std::filesystem::path>& executable,
                                        const ResourceDirs& dirs);
// resource_root / "assets" / name; nothing checks that the file exists.
std::filesystem::path asset_path(const std::filesystem::path& root, const std::string& name);

// Each run of letters gets its first letter in upper case and the rest in lower
// case: "warehouse_manager" -> "Warehouse_Manager", "admin" -> "Admin".
QString title_case(const QString& text);

// Text from outside as a menu entry shows it: control characters escaped (a tab
// would split off a shortcut column) and '&' doubled, so it is shown instead of
// marking a keyboard accelerator.
QString menu_text(const std::string& text);

// Names the calling thread for debuggers and `top` (cut to the platform's limit).
void name_current_thread(const std::string& name);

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
