#pragma once
// The page the desktop shows instead of signing in when this computer prints
// through the system service: the service's state, warehouse, agent, the
// printers it hears, its latest job outcomes and the time of its last pass,
// read-only and refreshed with each look of the session at the service; and
// how an administrator manages it. Also the words that the tray uses for it.

#include <filesystem>

#include <QString>

#include "client/agent_control.h"
#include "gui/page.h"
#include "service/service_view.h"

class QLabel;
class QTreeWidget;

namespace marrowfen::gui {

class AgentSession;

inline constexpr const char* SERVICE_PAGE_SUBTITLE =
    "This computer prints through the Marrowfen Connect system service. It runs for every user, also when "
    "nobody is signed in.";
inline constexpr const char* OWN_ENROLMENT_TEXT =
    "Your own sign-in on this computer does not run while the system service prints, so that no label prints "
    "twice. It starts again once the service has been removed.";
inline constexpr const char* NO_SERVICE_PRINTER_TEXT = "The service has heard no printer on this network.";
inline constexpr const char* NO_SERVICE_JOB_TEXT = "The service has printed no job since it started.";

// How the desktop tells of the service as it was seen.
struct ServiceWords {
  // The state that the window's and the tray's icon show: running, reconnecting
  // (amber badge: starting or riding out an outage) or failed (red: stopped,
  // not running, not responding).
  client::AgentState badge = client::AgentState::failed;
  QString tray_line;    // the tray menu's first line
  QString status;       // the page's status line
  const char* style = nullptr;  // the status line's colour
  QString detail;       // what more there is to say, or empty
};
ServiceWords service_words(const service::ServiceObservation& seen);
// The tray's tooltip: "Marrowfen Connect", the first line, the printers.
QString service_tooltip(const service::ServiceObservation& seen);

class ServicePage : public Page {
  Q_OBJECT
 public:
  // Follows `session` (which outlives the page) and shows itself when the
  // session enters service mode.
  ServicePage(AgentSession* session, const std::filesystem::path& resource_root, QWidget* parent = nullptr);

  QLabel* service_status() const { return _status; }
  QLabel* detail() const { return _detail; }
  QLabel* own_enrolment() const { return _own_enrolment; }
  QLabel* warehouse_value() const { return _warehouse; }
  QLabel* agent_value() const { return _agent; }
  QLabel* server_value() const { return _server; }
  QLabel* last_pass_value() const { return _last_pass; }
  QTreeWidget* printers() const { return _printers; }
  QLabel* no_printer_text() const { return _no_printer; }
  QTreeWidget* outcomes() const { return _outcomes; }
  QLabel* no_outcome_text() const { return _no_outcome; }
  QLabel* management() const { return _management; }

 public Q_SLOTS:
  // Shows what the session last saw of the service; nothing outside service mode.
  void refresh();

 private:
  void _build();

  AgentSession* _session;
  service::StatusSnapshot _shown;   // the lists as last filled
  bool _filled = false;
  QLabel* _status = nullptr;
  QLabel* _detail = nullptr;
  QLabel* _own_enrolment = nullptr;
  QLabel* _warehouse = nullptr;
  QLabel* _agent = nullptr;
  QLabel* _server = nullptr;
  QLabel* _last_pass = nullptr;
  QLabel* _version = nullptr;
  QTreeWidget* _printers = nullptr;
  QLabel* _no_printer = nullptr;
  QTreeWidget* _outcomes = nullptr;
  QLabel* _no_outcome = nullptr;
  QLabel* _management = nullptr;
};

}  // namespace marrowfen::gui
