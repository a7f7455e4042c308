#include "platform/notify/notify.h"

namespace marrowfen::notify {

// The shell's balloons and toasts show a tray icon's text as it stands.
bool body_reads_markup() { return false; }

}  // namespace marrowfen::notify
