#pragma once
// One discovered printer: a value that is never changed once stored.

#include <string>
#include <vector>

#include "platform/json/json.h"

namespace marrowfen::discovery {

struct Printer {
  std::string external_key;   // "{endpoint}|{name}"
  std::string name;
  std::string endpoint;       // "{scheme}://{ip}:{port}"
  std::string default_page_size;
  bool is_available = true;
  double last_seen = 0;       // wall-clock seconds
  std::string host;
  // The address the announcement came from: the only one of this computer's
  // own or of the special addresses that a submission to `endpoint` may reach.
  // Not part of the API form.
  std::string source_address = {};

  bool operator==(const Printer&) const = default;

  // The service API form: external_key, name, endpoint, default_page_size,
  // is_available, host (no last_seen).
  Json api_dict() const;
};

// The API forms of the printers, in their order: what the service knows of a
// list, and so what tells whether two lists differ for it.
Json api_list(const std::vector<Printer>& printers);

}  // namespace marrowfen::discovery
