#include "client/service_failure.h"

#include "platform/http/http.h"

namespace marrowfen::client {

ServiceFailure classify_failure(const std::exception& failure) {
  const auto* request_failure = dynamic_cast<const http::RequestFailure*>(&failure);
  if (!request_failure) return ServiceFailure::broken;
  switch (request_failure->kind()) {
    case http::FailureKind::TransportFailure:
    case http::FailureKind::ConnectTimedOut:
    case http::FailureKind::ResponseTimedOut:
      return ServiceFailure::outage;
    case http::FailureKind::StatusFailure: {
      const int code = request_failure->status_code().value_or(0);
      if (code == 429 || code >= 500) return ServiceFailure::outage;
      if (code == 404) return ServiceFailure::not_found;
      if (code == 401) return ServiceFailure::unauthorized;
      return ServiceFailure::refused;
    }
    case http::FailureKind::BodyNotJson:
    case http::FailureKind::OtherRequestFailure:
      return ServiceFailure::broken;
  }
  return ServiceFailure::broken;
}

bool is_retryable_server_error(const std::exception& failure) {
  const ServiceFailure kind = classify_failure(failure);
  return kind == ServiceFailure::outage || kind == ServiceFailure::not_found;
}

}  // namespace marrowfen::client
