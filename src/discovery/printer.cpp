#include "discovery/printer.h"

namespace marrowfen::discovery {

Json Printer::api_dict() const {
  Json form = Json::object();
  form["external_key"] = external_key;
  form["name"] = name;
  form["endpoint"] = endpoint;
  form["default_page_size"] = default_page_size;
  form["is_available"] = is_available;
  form["host"] = host;
  return form;
}

}  // namespace marrowfen::discovery
