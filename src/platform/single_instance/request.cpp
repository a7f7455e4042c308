#include "platform/single_instance/single_instance.h"

namespace marrowfen::instance {

namespace {
constexpr std::string_view SHOW_LINE = "show\n";
constexpr std::string_view QUIT_LINE = "quit\n";
}  // namespace

std::string_view request_text(Request request) { return request == Request::quit ? QUIT_LINE : SHOW_LINE; }

std::optional<Request> parse_request(std::string_view text) {
  if (text == SHOW_LINE) return Request::show;
  if (text == QUIT_LINE) return Request::quit;
  return std::nullopt;
}

}  // namespace marrowfen::instance
