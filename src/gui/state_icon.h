#pragma once
// The logo as the window and the tray show it in each state of the agent: a
// badge in its corner while the agent rides out an outage or has stopped.

#include <QIcon>
#include <QPixmap>

#include "client/agent_control.h"

namespace marrowfen::gui {

// The badge colours drawn on the logo: none while running (and before sign-in).
inline constexpr const char* RECONNECTING_BADGE_COLOUR = "#d96a00";
inline constexpr const char* STOPPED_BADGE_COLOUR = "#c8281d";

// `logo` (or, when it is empty, `fallback`) with the state's badge drawn in
// its lower right corner: a filled circle with a white ring and a dark edge,
// so it stands out on the yellow logo, about half the icon's width.
QIcon state_icon(const QPixmap& logo, const QIcon& fallback, client::AgentState state);

}  // namespace marrowfen::gui
