#pragma once
// The program's records and states that travel in the desktop's Qt signals,
// declared to Qt's type system once, before any signal names them.

#include <vector>

#include <QMetaType>

#include "auth/login_errors.h"
#include "client/agent_control.h"
#include "client/print_job.h"
#include "config/config_store.h"

namespace marrowfen::gui {

// The warehouses of a sign-in that needs a choice.
using WarehouseList = std::vector<auth::Warehouse>;

}  // namespace marrowfen::gui

Q_DECLARE_METATYPE(marrowfen::config::AgentConfig)
Q_DECLARE_METATYPE(marrowfen::gui::WarehouseList)
Q_DECLARE_METATYPE(marrowfen::client::AgentState)
Q_DECLARE_METATYPE(marrowfen::client::JobStatus)
