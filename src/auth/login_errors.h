#pragma once
// The failures of enrolment, each carrying the message the user sees.

#include <optional>
#include <stdexcept>
#include <string>

#include "platform/json/json.h"

namespace marrowfen::auth {

// A refused or failed enrolment, with the message the user sees and the HTTP
// status when the service answered.
class ConnectLoginError : public std::runtime_error {
 public:
  explicit ConnectLoginError(const std::string& message, std::optional<int> status_code = std::nullopt)
      : std::runtime_error(message), _status_code(status_code) {}
  std::optional<int> status_code() const { return _status_code; }

 private:
  std::optional<int> _status_code;
};

// The account belongs to several warehouses and none was chosen.
class WarehouseSelectionRequired : public ConnectLoginError {
 public:
  explicit WarehouseSelectionRequired(Json warehouses)
      : ConnectLoginError("Choose a warehouse.", 409), _warehouses(std::move(warehouses)) {}
  // The list as the service sent it (a JSON array, possibly empty).
  const Json& warehouses() const { return _warehouses; }

 private:
  Json _warehouses;
};

}  // namespace marrowfen::auth
