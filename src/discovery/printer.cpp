#include "discovery/printer.h"

#include "platform/text/text.h"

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

std::string print_url(const std::string& endpoint) { return text::strip_trailing_slashes(endpoint) + "/print"; }

Json api_list(const std::vector<Printer>& printers) {
  Json list = Json::array();
  for (const Printer& printer : printers) list.push_back(printer.api_dict());
  return list;
}

}  // namespace marrowfen::discovery
