#pragma once
// What sign-in and pairing share: the request they send, its bounds, and how
// the agent they enrol is stored.

#include <cstddef>
#include <memory>
#include <string>

#include "config/config_store.h"
#include "platform/http/http.h"
#include "platform/json/json.h"

namespace marrowfen::auth {

// The answer is held up to the same 4 MiB as every other answer of the service
// (content encoding undone, so a compressed answer is bounded too); a larger
// one fails the enrolment.
inline constexpr std::size_t ENROLMENT_ANSWER_LIMIT = std::size_t{4} << 20;
// Each wait (connecting, sending, each wait for answer data) 20 s, and the
// whole exchange, redirects included, at most 60 s, so a server that trickles
// its answer cannot keep a sign-in waiting for ever.
inline constexpr double ENROLMENT_WAIT = 20.0;
inline constexpr double ENROLMENT_TOTAL = 60.0;

// The body of an enrolment: the members of `own` in their order, then `name`
// (the computer name, the host name when it is empty), `platform` and `version`.
Json enrolment_body(Json own, const std::string& computer_name);

// The POST of `body` to `url` within the bounds above, with `headers` added to
// the session's own.
http::Request enrolment_request(const std::string& url, Json body, http::Headers headers = {});

// Performs it on `session`, or on a session of its own (closed before this
// returns), which `stop` cuts short, when that is null. The status is not
// checked.
http::Response send_enrolment(const http::Request& request, const std::shared_ptr<http::HttpSession>& session = nullptr,
                              const StopToken& stop = {});

// Stores the enrolled agent's configuration and its token (in the vault);
// returns the configuration.
config::AgentConfig store_enrolment(const config::AgentConfig& config, const std::string& token);

}  // namespace marrowfen::auth
