#pragma once
// What a person can do about a failure of the agent's calls to the service:
// the failure's kind, read from its type, its cause and its status code (never
// from its text), sorted into the few reasons a front end explains in words.

#include <exception>

namespace marrowfen::client {

enum class FailureReason {
  token_refused,      // 401 or 403: the service no longer takes this computer's token
  certificate,        // a certificate this system does not trust answered for the service
  proxy,              // a proxy between this computer and the service would not pass the call (407 included)
  unreadable_answer,  // the service's answer could not be read or used as an answer
  other,              // anything else: the raw failure tells
};

FailureReason failure_reason(const std::exception& failure);

}  // namespace marrowfen::client
