#pragma once
// What the desktop does with the text of the tray icon's notifications.

namespace marrowfen::notify {

// How long each question to the desktop may take before it counts as no.
inline constexpr int DESKTOP_ANSWER_TIMEOUT_MS = 1000;

// Whether the body of a tray icon's notification is read as markup by what
// draws it. Linux: Qt hands a tray icon's notifications to the session bus's
// notification server (org.freedesktop.Notifications) whenever a
// StatusNotifierWatcher runs on that bus, and that server reads the body as
// markup when it says so (its "body-markup" capability); without such a tray
// Qt draws a balloon of its own, in plain text. Windows shows plain text.
// Asks the desktop anew at each call; false when it does not answer.
bool body_reads_markup();

}  // namespace marrowfen::notify
