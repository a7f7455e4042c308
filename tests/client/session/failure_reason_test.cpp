// A failure's reason is read from its kind, its cause and its status code,
// never from its text: the table below gives every failure the same text.

#include <gtest/gtest.h>

#include <stdexcept>

#include "client/failure_reason.h"
#include "platform/errors/errors.h"
#include "platform/http/http.h"

namespace marrowfen::client {
namespace {

using http::FailureCause;
using http::FailureKind;
using http::RequestFailure;

// Builds a failure that has an answer, of which only the status code is set, so nothing else in
// the answer can decide the reason.
RequestFailure status(int code) {
  http::Response answer;
  answer.status_code = code;
  return RequestFailure(FailureKind::StatusFailure, "same text", answer);
}

// No answer came, so the response is left out and the cause alone has to tell a certificate or
// proxy failure from the rest.
RequestFailure transport(FailureCause cause) {
  return RequestFailure(FailureKind::TransportFailure, "same text", std::nullopt, cause);
}

// A proxy is recognised in two ways, by status 407 and by the transport cause. Of the other status
// codes here only 401 and 403 mean a refused token; 404, 409 and 500 fall to `other`, as do both
// timeouts.
TEST(FailureReasons, FromTheFailuresKindCauseAndStatus) {
  const struct {
    const char* name;
    RequestFailure failure;
    FailureReason reason;
  } cases[] = {
      {"unauthorized", status(401), FailureReason::token_refused},
      {"forbidden", status(403), FailureReason::token_refused},
      {"proxy_authentication", status(407), FailureReason::proxy},
      {"not_found", status(404), FailureReason::other},
      {"conflict", status(409), FailureReason::other},
      {"server_error", status(500), FailureReason::other},
      {"certificate", transport(FailureCause::certificate), FailureReason::certificate},
      {"proxy", transport(FailureCause::proxy), FailureReason::proxy},
      {"refused_or_reset", transport(FailureCause::unspecified), FailureReason::other},
      {"connect_timeout", RequestFailure(FailureKind::ConnectTimedOut, "same text"), FailureReason::other},
      {"read_timeout", RequestFailure(FailureKind::ResponseTimedOut, "same text"), FailureReason::other},
      {"not_json", RequestFailure(FailureKind::BodyNotJson, "same text"), FailureReason::unreadable_answer},
      {"broken_off", RequestFailure(FailureKind::OtherRequestFailure, "same text"),
       FailureReason::unreadable_answer},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_reason(c.failure), c.reason) << c.name;
  // Neither exception is a RequestFailure, so there is no kind, cause or status to read. Their
  // texts mention 401 and a certificate, yet both must give `other`.
  EXPECT_EQ(failure_reason(ValueError("401 Client Error: Unauthorized")), FailureReason::other);
  EXPECT_EQ(failure_reason(std::runtime_error("certificate")), FailureReason::other);
}

}  // namespace
}  // namespace marrowfen::client
