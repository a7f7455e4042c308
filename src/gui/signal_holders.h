#pragma once
// The two objects through which background threads reach the window. Both are
// created on the GUI thread and connected to the window with queued delivery, so
// their handlers always run on the GUI thread. The threads keep them alive with
// shared ownership: a late emission after the window is gone reaches no one.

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
  // `agent` numbers the start of the agent that stopped, so that the window can
  // tell its current agent from one it has already let go.
  void stopped(const QString& message, quint64 agent);
};

}  // namespace marrowfen::gui

Q_DECLARE_METATYPE(marrowfen::config::AgentConfig)
Q_DECLARE_METATYPE(marrowfen::gui::WarehouseList)
