#pragma once
// The program's records and states that travel in the desktop's Qt signals,
// declared to Qt's type system once, before any signal names them.

#include <QMetaType>

#include "client/agent_control.h"
#include "client/print_job.h"
#include "config/config_store.h"
#include "platform/json/json.h"

namespace marrowfen::gui {

// The warehouse list of a sign-in that needs a choice, as the service sent it.
struct WarehouseList {
  Json items = Json::array();
};

}  // namespace marrowfen::gui

Q_DECLARE_METATYPE(marrowfen::config::AgentConfig)
Q_DECLARE_METATYPE(marrowfen::gui::WarehouseList)
Q_DECLARE_METATYPE(marrowfen::client::AgentState)
Q_DECLARE_METATYPE(marrowfen::client::JobStatus)
