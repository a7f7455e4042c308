#include "platform/http/redirect.h"

#include <utility>

#include "platform/http/failure.h"

namespace marrowfen::http {

namespace detail {
namespace {

// Scheme, host and port (the default port of the scheme counts as not given).
bool same_origin(const ParsedUrl& a, const ParsedUrl& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

}  // namespace
}  // namespace detail

bool should_keep_authorization(const std::string& from_url, const std::string& to_url) {
  const auto from = detail::parse_url(from_url, nullptr);
  const auto to = detail::parse_url(to_url, nullptr);
  if (!from || !to) return false;
  if (detail::same_origin(*from, *to)) return true;
  // The same host moving from http to https on the default ports.
  return from->host == to->host && from->scheme == "http" && to->scheme == "https" && !from->port && !to->port;
}

namespace detail {

bool is_redirect_status(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

bool is_followed_redirect(const Response& response) {
  return is_redirect_status(response.status_code) && response.headers.find("Location") != response.headers.end();
}

void follow_redirect(Outgoing& outgoing, int code, ParsedUrl next) {
  const ParsedUrl& url = outgoing.url;
  if (url.scheme == "https" && next.scheme == "http") {
    fail(FailureKind::OtherRequestFailure,
         "Refused a redirect from " + shown(url.url) + " to " + shown(next.url) + ": it leaves HTTPS for plain HTTP.");
  }
  // A 307 or 308 sends the body again: a password or a pairing code stays with
  // the origin it was meant for.
  const bool resends_body = (code == 307 || code == 308) &&
                            (outgoing.body_kind == BodyKind::Json || outgoing.body_kind == BodyKind::Multipart);
  if (resends_body && !same_origin(url, next)) {
    fail(FailureKind::OtherRequestFailure, "Refused a redirect from " + shown(url.url) + " to " + shown(next.url) +
                                               ": it would send the request body to another origin.");
  }

  std::string& method = outgoing.method;
  if ((code == 303 && method != "HEAD") || (code == 302 && method != "HEAD") || (code == 301 && method == "POST")) {
    method = "GET";
  }
  if (code != 307 && code != 308) {
    // The body does not travel past a redirect that may change the method.
    outgoing.body_kind = method == "GET" || method == "HEAD" ? BodyKind::None : BodyKind::Empty;
    outgoing.body.clear();
    outgoing.file = nullptr;
    outgoing.headers.erase("Content-Type");
    outgoing.headers.erase("Content-Length");
    outgoing.headers.erase("Transfer-Encoding");
  }
  if (!should_keep_authorization(outgoing.url.url, next.url)) outgoing.headers.erase("Authorization");
  outgoing.url = std::move(next);
}

}  // namespace detail
}  // namespace marrowfen::http
