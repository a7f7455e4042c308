#include "auth/sign_in.h"

#include <utility>

#include "auth/enrolment.h"
#include "auth/server_url.h"
#include "marrowfen/version.h"
#include "platform/text/text.h"

namespace marrowfen::auth {
namespace {

constexpr const char* MISSING_CREDENTIALS = "Enter both your email and password.";
constexpr const char* NO_LOGIN_API =
    "This Marrowfen server does not have the Connect login API. Deploy the latest Marrowfen server version and "
    "try again.";
constexpr const char* UNABLE_TO_SIGN_IN = "Unable to sign in.";
constexpr const char* INCOMPLETE_RESPONSE = "Marrowfen returned an incomplete login response.";

}  // namespace

config::AgentConfig login_with_password(const LoginRequest& request) {
  const std::string server = normalize_server_url(request.server_url);
  const std::string email = text::unicode_lower(strip_white_space(request.email));
  if (email.empty() || request.password.empty()) throw ConnectLoginError(MISSING_CREDENTIALS);

  Json own = Json::object();
  own["email"] = email;
  own["password"] = request.password;
  own["warehouse_id"] = request.warehouse_id;
  const http::Response response =
      send_enrolment(enrolment_request(server + "/api/v1/agents/login",
                                       enrolment_body(std::move(own), request.computer_name),
                                       {{"User-Agent", USER_AGENT}}),
                     request.session, request.stop);
  const int status = response.status_code;

  Json answer;
  try {
    answer = response.json();
  } catch (const http::RequestFailure&) {
    answer = nullptr;
  }
  if (!answer.is_object()) {
    if (status == 404) throw ConnectLoginError(NO_LOGIN_API, status);
    throw ConnectLoginError("Marrowfen returned an invalid response (HTTP " + std::to_string(status) + ").", status);
  }
  if (status == 409 && json::is_set(json::member(answer, "requires_warehouse"))) {
    const Json& warehouses = json::member(answer, "warehouses");
    if (!json::is_set(warehouses)) throw WarehouseSelectionRequired(Json::array());
    // A set value that is not a list becomes a list of that one entry, which
    // the front ends then reject as a warehouse.
    throw WarehouseSelectionRequired(warehouses.is_array() ? warehouses : Json::array({warehouses}));
  }
  if (status >= 400 && status <= 599) {
    const Json& error = json::member(answer, "error");
    throw ConnectLoginError(json::is_set(error) ? json::as_text(error) : UNABLE_TO_SIGN_IN, status);
  }
  for (const char* key : {"token", "agent_id", "warehouse", "warehouse_id"}) {
    if (!answer.contains(key)) throw ConnectLoginError(INCOMPLETE_RESPONSE);
  }

  config::AgentConfig config;
  config.server_url = server;
  config.agent_id = json::as_text(answer.at("agent_id"));
  config.warehouse = json::as_text(answer.at("warehouse"));
  config.warehouse_id = json::as_text(answer.at("warehouse_id"));
  const Json& answered_email = json::member(answer, "email");
  config.account_email = json::is_set(answered_email) ? json::as_text(answered_email) : email;
  const Json& role = json::member(answer, "role");
  config.role = json::is_set(role) ? json::as_text(role) : "";
  return store_enrolment(config, json::as_text(answer.at("token")));
}

}  // namespace marrowfen::auth
