#pragma once
// The failures of enrolment, each carrying the message the user sees.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/json/json.h"

namespace marrowfen::auth {

// One warehouse of an account, as the sign-in answer lists it: its `id`, `name`
// and `role`, each taken as text. The service may send an entry that is not an
// object, or one that lacks a member: the record keeps that (the members it
// could not read are none), and each front end decides what to make of it.
struct Warehouse {
  bool is_object = true;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> role;

  bool operator==(const Warehouse&) const = default;
};

// The entries of a warehouse list, in order; a value that is not a list gives none.
inline std::vector<Warehouse> parse_warehouses(const Json& list) {
  std::vector<Warehouse> warehouses;
  if (!list.is_array()) return warehouses;
  for (const Json& entry : list) {
    Warehouse warehouse;
    warehouse.is_object = entry.is_object();
    auto text_of = [&entry](const char* key) -> std::optional<std::string> {
      if (!entry.is_object() || !entry.contains(key)) return std::nullopt;
      return json::as_text(entry.at(key));
    };
    warehouse.id = text_of("id");
    warehouse.name = text_of("name");
    warehouse.role = text_of("role");
    warehouses.push_back(std::move(warehouse));
  }
  return warehouses;
}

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
  // `warehouses`: the list as the service sent it (a JSON array, possibly empty).
  explicit WarehouseSelectionRequired(const Json& warehouses)
      : ConnectLoginError("Choose a warehouse.", 409), _warehouses(parse_warehouses(warehouses)) {}
  // Its entries, in the order received.
  const std::vector<Warehouse>& warehouses() const { return _warehouses; }

 private:
  std::vector<Warehouse> _warehouses;
};

}  // namespace marrowfen::auth
