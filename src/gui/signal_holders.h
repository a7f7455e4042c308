#pragma once
// The two objects through which background threads reach the desktop: the
// sign-in worker the sign-in page, the agent the connected page. Each is
// created, connected (with queued delivery, so its handlers always run on the
// GUI thread) and destroyed on the GUI thread by its page. Threads reach them
// only through a SignalGate, which the page closes before it destroys them: a
// late emission after that reaches no one.

#include <mutex>

#include <QObject>
#include <QString>

#include "config/config_store.h"
#include "platform/json/json.h"

namespace marrowfen::gui {

// The warehouse list of a sign-in that needs a choice, as the service sent it.
struct WarehouseList {
  Json items = Json::array();
};

class LoginSignals : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

 Q_SIGNALS:
  void succeeded(const marrowfen::config::AgentConfig& config);
  void failed(const QString& message);
  void warehouse_selection(const marrowfen::gui::WarehouseList& warehouses);
};

class RunnerSignals : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

 Q_SIGNALS:
  // `agent` numbers the start of the agent that stopped, so that the page can
  // tell its current agent from one it has already let go.
  void stopped(const QString& message, quint64 agent);
  // The agent rides out an outage (`reconnecting`) or is through again.
  void connection_changed(bool reconnecting, quint64 agent);
  // A job's final status ("succeeded", "failed" or "unknown") and its detail.
  void job_finished(const QString& status, const QString& detail, quint64 agent);
};

// Shared by a page and its background threads; see above.
template <typename Holder>
class SignalGate {
 public:
  explicit SignalGate(Holder* holder) : _holder(holder) {}

  // Calls `emit_on(holder)` unless the gate is closed.
  template <typename EmitOn>
  void emit_through(EmitOn&& emit_on) {
    std::lock_guard lock(_mutex);
    if (_holder != nullptr) emit_on(*_holder);
  }
  void close() {
    std::lock_guard lock(_mutex);
    _holder = nullptr;
  }

 private:
  std::mutex _mutex;
  Holder* _holder;
};

}  // namespace marrowfen::gui

Q_DECLARE_METATYPE(marrowfen::config::AgentConfig)
Q_DECLARE_METATYPE(marrowfen::gui::WarehouseList)
