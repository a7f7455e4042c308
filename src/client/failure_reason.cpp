/*
 * Sorts a failure by its type, then by the cause a request failure carries, and only then by its
 * kind and status code; whatever matches nothing ends as `other`.
 */
#include "client/failure_reason.h"

#include "platform/http/http.h"

namespace marrowfen::client {

FailureReason failure_reason(const std::exception& failure) {
  const auto* request_failure = dynamic_cast<const http::RequestFailure*>(&failure);
  if (!request_failure) return FailureReason::other;
  // The cause goes before the kind because it says more: a transport failure whose cause is
  // `certificate` gives `certificate`, while its kind alone would give `other`.
  switch (request_failure->cause()) {
    case http::FailureCause::certificate:
      return FailureReason::certificate;
    case http::FailureCause::proxy:
      return FailureReason::proxy;
    case http::FailureCause::unspecified:
      break;
  }
  switch (request_failure->kind()) {
    case http::FailureKind::StatusFailure:
      // A missing code becomes 0, which no case matches, so it gives `other`.
      switch (request_failure->status_code().value_or(0)) {
        case 401:
        case 403:
          return FailureReason::token_refused;
        case 407:
          // A proxy in front of a plain-HTTP service asks for credentials.
          return FailureReason::proxy;
        default:
          return FailureReason::other;
      }
    case http::FailureKind::BodyNotJson:
    case http::FailureKind::OtherRequestFailure:
      return FailureReason::unreadable_answer;
    case http::FailureKind::TransportFailure:
    case http::FailureKind::ConnectTimedOut:
    case http::FailureKind::ResponseTimedOut:
      break;
  }
  return FailureReason::other;
}

}  // namespace marrowfen::client
