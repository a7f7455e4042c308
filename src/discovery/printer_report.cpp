#include "discovery/printer_report.h"

#include <utility>

namespace marrowfen::discovery {

Json report_form(const std::vector<Printer>& printers, std::size_t max_bytes) {
  // What the list's brackets and each separator between items take.
  static const std::size_t brackets = json::dumps(Json::array()).size();
  static const std::size_t separator = json::dumps(Json::array({0, 0})).size() - brackets - 2;
  Json list = Json::array();
  std::size_t used = brackets;
  for (const Printer& printer : printers) {
    Json form = printer.api_dict();
    const std::size_t size = json::dumps(form).size() + (list.empty() ? 0 : separator);
    if (used + size > max_bytes) continue;
    used += size;
    list.push_back(std::move(form));
  }
  return list;
}

std::string printer_summary(const std::vector<Printer>& printers, std::size_t max_bytes) {
  std::string summary;
  for (std::size_t i = 0; i < printers.size(); ++i) {
    std::string item = (summary.empty() ? "" : ", ") + printers[i].name + " (" + printers[i].endpoint + ")";
    const std::size_t after = printers.size() - i - 1;
    // Room for this printer, and for the tail that would follow it.
    const std::string tail = after == 0 ? "" : " \u2026 and " + std::to_string(after) + " more";
    if (summary.size() + item.size() + tail.size() > max_bytes) {
      return summary + (summary.empty() ? "" : " ") + "\u2026 and " + std::to_string(printers.size() - i) + " more";
    }
    summary += item;
  }
  return summary;
}

}  // namespace marrowfen::discovery
