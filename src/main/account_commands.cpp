// The headless enrolment commands: `login` (e-mail and password) and `pair`
// (a pairing code).

#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "auth/enrolment.h"
#include "auth/login_errors.h"
#include "auth/server_url.h"
#include "auth/sign_in.h"
#include "config/config_store.h"
#include "main/commands.h"
#include "marrowfen/version.h"
#include "platform/console/console.h"
#include "platform/errors/errors.h"
#include "platform/http/http.h"
#include "platform/json/json.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/text/display.h"
#include "platform/text/text.h"

namespace marrowfen::cli {
namespace {

constexpr const char* CHOOSE_WAREHOUSE = "Run login again with --warehouse-id and one of the IDs above.";
constexpr const char* INVALID_WAREHOUSE = "Marrowfen returned a warehouse entry that is not an object.";
constexpr const char* INVALID_PAIRING_RESPONSE = "Marrowfen returned a pairing response that is not an object.";

std::string computer_name(const Options& options) {
  return options.name && !options.name->empty() ? *options.name : sysinfo::host_name();
}

// Words of the service as the terminal shows them: no escape sequence of theirs
// reaches it, and a line end in them does not start a line of its own.
std::string shown(const std::string& text) { return text::escape_control_characters(text); }

// A member of a warehouse entry that the line needs; KeyError naming it when the entry lacks it.
const std::string& required(const std::optional<std::string>& value, const char* key) {
  if (!value) throw KeyError(key);
  return *value;
}

// "  {id}  {name} ({role})" for each warehouse, each line out before the next
// entry is looked at.
void print_warehouses(const std::vector<auth::Warehouse>& warehouses) {
  std::cout << "This account belongs to more than one warehouse:" << std::endl;
  for (const auth::Warehouse& warehouse : warehouses) {
    if (!warehouse.is_object) throw ValueError(INVALID_WAREHOUSE);
    const std::string& id = required(warehouse.id, "id");
    const std::string& name = required(warehouse.name, "name");
    const std::string& role = required(warehouse.role, "role");
    std::cout << "  " << shown(id) << "  " << shown(name) << " (" << shown(role) << ")" << std::endl;
  }
}

}  // namespace

void account_login(const Options& options) {
  // The password comes first: nothing else is examined before it is entered.
  const std::string password = console::prompt_password("Password: ");

  auth::LoginRequest request;
  request.server_url = options.server.value_or(BUILT_IN_SERVER_URL);
  request.email = options.email.value_or("");
  request.password = password;
  request.computer_name = computer_name(options);
  request.warehouse_id = options.warehouse_id.value_or("");

  config::AgentConfig config;
  try {
    config = auth::login_with_password(request);
  } catch (const auth::WarehouseSelectionRequired& required) {
    print_warehouses(required.warehouses());
    throw std::runtime_error(CHOOSE_WAREHOUSE);
  }
  std::cout << "Connected to " << shown(config.warehouse) << " as " << shown(config.account_email) << "." << std::endl;
}

void pair(const Options& options) {
  const std::string server = text::strip_trailing_slashes(options.server.value_or(""));
  // The pairing code goes out and the agent's bearer token comes back over this
  // address, and every later call of the agent carries the token: plain http is
  // for this machine only, as for sign-in.
  auth::require_https_for_remote(server);

  Json own = Json::object();
  own["code"] = options.code.value_or("");
  // A session of its own, with the HTTP facility's default User-Agent.
  const http::Response response =
      auth::send_enrolment(auth::enrolment_request(server + "/api/v1/agents/pair",
                                                   auth::enrolment_body(std::move(own), computer_name(options))));
  response.raise_for_status();
  const Json answer = response.json();
  if (!answer.is_object()) throw ValueError(INVALID_PAIRING_RESPONSE);

  const std::string agent_id = json::as_text(json::required_member(answer, "agent_id"));
  const std::string warehouse = json::as_text(json::required_member(answer, "warehouse"));
  const std::string token = json::as_text(json::required_member(answer, "token"));

  config::AgentConfig config;
  config.server_url = server;
  config.agent_id = agent_id;
  config.warehouse = warehouse;
  auth::store_enrolment(config, token);
  std::cout << "Paired with " << shown(warehouse) << " as agent " << shown(agent_id) << "." << std::endl;
}

}  // namespace marrowfen::cli
