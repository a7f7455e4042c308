#pragma once
// What a failure of a call to the service means to the agent: the one place
// that tells an outage from an answer.

#include <exception>

namespace marrowfen::client {

enum class ServiceFailure {
  outage,         // not reached, no answer in time, or 429 / 500 and above: the service cannot take it now
  not_found,      // 404: the service (or what stands before it) knows no such address
  unauthorized,   // 401: the agent's token is not taken
  refused,        // any other answer from 400 to 499: the service heard the call and decided
  broken,         // an answer that cannot be read, a malformed request, or no request failure at all
};

ServiceFailure classify_failure(const std::exception& failure);

// Whether the loop waits a failure out and tries the pass again: outages, and
// 404 (a service being deployed or a proxy in front of it answers so for a
// while). Everything else ends the run.
bool is_retryable_server_error(const std::exception& failure);

}  // namespace marrowfen::client
