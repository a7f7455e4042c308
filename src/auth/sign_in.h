#pragma once
// Enrolment by e-mail and password.

#include <memory>
#include <string>

#include "auth/login_errors.h"
#include "config/config_store.h"
#include "platform/http/http.h"

namespace marrowfen::auth {

struct LoginRequest {
  std::string server_url;
  std::string email;
  std::string password;
  std::string computer_name;
  std::string warehouse_id;
  std::shared_ptr<http::HttpSession> session;  // a fresh one when null
  StopToken stop;  // cuts the exchange short on a fresh session (a given one keeps its own)
};

// Signs in, stores the configuration and token, and returns the configuration.
// Throws ConnectLoginError (WarehouseSelectionRequired when the account has
// several warehouses and none was chosen), ValueError for an address that
// cannot be split, or marrowfen::Stopped when the stop cut the exchange short.
config::AgentConfig login_with_password(const LoginRequest& request);

}  // namespace marrowfen::auth
