#pragma once
// What the desktop shows of its agent, as the agent itself reports it: whether
// it runs, rides out an outage of the service, or has stopped on a failure.

#include <QIcon>
#include <QPixmap>

namespace marrowfen::gui {

enum class DesktopState {
  not_connected,  // before sign-in and after sign-out
  running,        // the agent runs (or is about to start)
  reconnecting,   // the agent waits out an outage of the service
  stopped,        // the agent stopped on a failure; only signing in again helps
};

// The badge colours drawn on the logo: none while running (and before sign-in).
inline constexpr const char* RECONNECTING_BADGE_COLOUR = "#d96a00";
inline constexpr const char* STOPPED_BADGE_COLOUR = "#c8281d";

// `logo` (or, when it is empty, `fallback`) with the state's badge drawn in
// its lower right corner: a filled circle with a white ring and a dark edge,
// so it stands out on the yellow logo, about half the icon's width.
QIcon state_icon(const QPixmap& logo, const QIcon& fallback, DesktopState state);

}  // namespace marrowfen::gui
