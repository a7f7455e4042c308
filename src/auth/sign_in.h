#pragma once
// Enrolment by e-mail and password, and the rules on server addresses.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "config/config_store.h"
#include "platform/http/http.h"
#include "platform/json/json.h"

namespace marrowfen::auth {

class ConnectLoginError : public std::runtime_error {
 public:
  explicit ConnectLoginError(const std::string& message, std::optional<int> status_code = std::nullopt)
      : std::runtime_error(message), _status_code(status_code) {}
  std::optional<int> status_code() const { return _status_code; }

 private:
  std::optional<int> _status_code;
};

class WarehouseSelectionRequired : public ConnectLoginError {
 public:
  explicit WarehouseSelectionRequired(Json warehouses)
      : ConnectLoginError("Choose a warehouse.", 409), _warehouses(std::move(warehouses)) {}
  // The list as the service sent it (a JSON array, possibly empty).
  const Json& warehouses() const { return _warehouses; }

 private:
  Json _warehouses;
};

// Throws ConnectLoginError, or ValueError when the address cannot be split.
std::string normalize_server_url(const std::string& value);

// Whether a host (as split from an address) is this machine: localhost, ::1 or
// 127.0.0.1, compared exactly.
bool is_local_host(const std::optional<std::string>& host);

// Refuses plain http to any host but this machine with the HTTPS message, so a
// secret never crosses the network in the clear. An address that cannot be split
// is refused as invalid ("Enter a valid Marrowfen server URL."); others pass.
void require_https_for_remote(const std::string& url);

struct LoginRequest {
  std::string server_url;
  std::string email;
  std::string password;
  std::string computer_name;
  std::string warehouse_id;
  std::shared_ptr<http::HttpSession> session;  // a fresh one when null
};

// Signs in, stores the configuration and token, and returns the configuration.
config::AgentConfig login_with_password(const LoginRequest& request);

}  // namespace marrowfen::auth
