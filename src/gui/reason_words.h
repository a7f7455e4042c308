#pragma once
// The words the desktop gives for why the agent stopped or cannot reach the
// service, chosen by the failure's reason (client::FailureReason), never by its
// text: what happened and what a person can do about it. The raw failure stays
// in the activity log.

#include <QString>

#include "client/failure_reason.h"

namespace marrowfen::gui {

// A stopped agent: what happened and what to do; the last step is always to
// sign out and sign in again, which starts a new agent.
QString stop_reason_text(client::FailureReason reason);

// An outage whose failure a person can do something about (a certificate, a
// proxy); empty for the rest, which only waiting mends.
QString outage_reason_text(client::FailureReason reason);

// A few words for the tray's menu: "Sign-in no longer accepted".
QString reason_title(client::FailureReason reason);

}  // namespace marrowfen::gui
