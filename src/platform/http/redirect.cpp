#include "platform/http/redirect.h"

#include <utility>

namespace marrowfen::http {

bool should_keep_authorization(const std::string& from_url, const std::string& to_url) {
  const auto from = detail::parse_url(from_url, nullptr);
  const auto to = detail::parse_url(to_url, nullptr);
  if (!from || !to) return false;
  if (from->host != to->host) return false;
  if (from->scheme == "http" && to->scheme == "https" && !from->port && !to->port) return true;
  return from->scheme == to->scheme && from->port == to->port;
}

namespace detail {

bool is_redirect_status(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

void follow_redirect(Outgoing& outgoing, int code, ParsedUrl next) {
  std::string& method = outgoing.method;
  if ((code == 303 && method != "HEAD") || (code == 302 && method != "HEAD") || (code == 301 && method == "POST")) {
    method = "GET";
  }
  if (code != 307 && code != 308) {
    // The body does not travel past a redirect that may change the method.
    outgoing.body_kind = method == "GET" || method == "HEAD" ? BodyKind::None : BodyKind::Empty;
    outgoing.body.clear();
    outgoing.file.reset();
    outgoing.headers.erase("Content-Type");
    outgoing.headers.erase("Content-Length");
    outgoing.headers.erase("Transfer-Encoding");
  }
  if (!should_keep_authorization(outgoing.url.url, next.url)) outgoing.headers.erase("Authorization");
  outgoing.url = std::move(next);
}

}  // namespace detail
}  // namespace marrowfen::http
