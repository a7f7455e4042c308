#include "gui/reason_words.h"

namespace marrowfen::gui {

using client::FailureReason;

QString stop_reason_text(FailureReason reason) {
  switch (reason) {
    case FailureReason::token_refused:
      return "Marrowfen no longer accepts this computer's sign-in (it may have been removed from the warehouse). "
             "Sign out and sign in again.";
    case FailureReason::certificate:
      return "This computer does not trust the certificate that answered for Marrowfen. Check that its date and "
             "time are right; on a network that inspects secure connections, ask its administrator to install that "
             "certificate here. Then sign out and sign in again.";
    case FailureReason::proxy:
      return "The network's proxy refused the connection to Marrowfen. Ask the network's administrator to let this "
             "computer reach Marrowfen through it, then sign out and sign in again.";
    case FailureReason::unreadable_answer:
      return "Marrowfen's answer could not be read: something on the way, such as a network sign-in page or a "
             "filter, may be answering instead. Check that this computer can open websites, then sign out and sign "
             "in again; if it happens again, update Marrowfen Connect.";
    case FailureReason::other:
      break;
  }
  return "Marrowfen Connect met a failure it cannot get past by itself; Details below has the full message. Sign "
         "out and sign in again; if it stops again, send that message to Marrowfen support.";
}

QString outage_reason_text(FailureReason reason) {
  switch (reason) {
    case FailureReason::certificate:
      return "This computer does not trust the certificate that answers for Marrowfen. Check that its date and time "
             "are right; on a network that inspects secure connections, ask its administrator to install that "
             "certificate here. Marrowfen Connect keeps trying.";
    case FailureReason::proxy:
      return "The network's proxy refuses the connection to Marrowfen. Ask the network's administrator to let this "
             "computer reach Marrowfen through it. Marrowfen Connect keeps trying.";
    case FailureReason::token_refused:
    case FailureReason::unreadable_answer:
    case FailureReason::other:
      break;
  }
  return {};
}

QString reason_title(FailureReason reason) {
  switch (reason) {
    case FailureReason::token_refused:
      return "Sign-in no longer accepted";
    case FailureReason::certificate:
      return "Certificate not trusted";
    case FailureReason::proxy:
      return "Refused by the network's proxy";
    case FailureReason::unreadable_answer:
      return "Answer could not be read";
    case FailureReason::other:
      break;
  }
  return "Stopped by a failure";
}

}  // namespace marrowfen::gui
