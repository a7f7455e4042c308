#include "auth/pairing.h"

#include <utility>

#include "auth/enrolment.h"
#include "auth/server_url.h"
#include "platform/errors/errors.h"
#include "platform/http/http.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace marrowfen::auth {
namespace {

constexpr const char* INVALID_PAIRING_RESPONSE = "Marrowfen returned a pairing response that is not an object.";

}  // namespace

config::AgentConfig pair_with_code(const PairingRequest& request) {
  const std::string server = text::strip_trailing_slashes(request.server_url);
  // The pairing code goes out and the agent's bearer token comes back over this
  // address, and every later call of the agent carries the token: plain http is
  // for this machine only, as for sign-in.
  require_https_for_remote(server);

  Json own = Json::object();
  own["code"] = request.code;
  // A session of its own, with the HTTP facility's default User-Agent.
  const http::Response response = send_enrolment(
      enrolment_request(server + "/api/v1/agents/pair", enrolment_body(std::move(own), request.computer_name)),
      nullptr, request.stop);
  response.raise_for_status();
  const Json answer = response.json();
  if (!answer.is_object()) throw ValueError(INVALID_PAIRING_RESPONSE);

  config::AgentConfig config;
  config.server_url = server;
  config.agent_id = json::as_text(json::required_member(answer, "agent_id"));
  config.warehouse = json::as_text(json::required_member(answer, "warehouse"));
  const std::string token = json::as_text(json::required_member(answer, "token"));
  return store_enrolment(config, token);
}

}  // namespace marrowfen::auth
