#include "auth/server_url.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "platform/errors/errors.h"
#include "platform/http/url.h"
#include "platform/text/text.h"

namespace marrowfen::auth {
namespace {

constexpr const char* INVALID_URL = "Enter a valid Marrowfen server URL.";
constexpr const char* HTTPS_REQUIRED = "Marrowfen Connect requires HTTPS except for localhost development.";

bool is_space(UChar32 c) {
  // Unicode white space, plus the ASCII separators U+001C to U+001F.
  return u_isUWhiteSpace(c) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string strip_white_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t start = 0;
  while (start < length) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !is_space(c)) break;
    start = next;
  }
  int32_t end = length;
  while (end > start) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, start, previous, c);
    if (c < 0 || !is_space(c)) break;
    end = previous;
  }
  return std::string(text.substr(start, end - start));
}

std::string normalize_server_url(const std::string& value) {
  std::string address = text::strip_trailing_slashes(strip_white_space(value));
  if (address.find("://") == std::string::npos) address = "https://" + address;
  http::UrlParts parts = http::split_url(address);
  if ((parts.scheme != "http" && parts.scheme != "https") || parts.netloc.empty()) {
    throw ConnectLoginError(INVALID_URL);
  }
  if (parts.scheme != "https" && !is_local_host(parts.host)) throw ConnectLoginError(HTTPS_REQUIRED);
  return address;
}

bool is_local_host(const std::optional<std::string>& host) {
  return host && (*host == "localhost" || *host == "::1" || *host == "127.0.0.1");
}

void require_https_for_remote(const std::string& url) {
  http::UrlParts parts;
  try {
    parts = http::split_url(url);
  } catch (const ValueError&) {
    // Not an address this rule can judge, yet the request's own parser may still
    // find a remote host in it ("http://[::1]@host"): refuse it.
    throw ConnectLoginError(INVALID_URL);
  }
  if (parts.scheme == "http" && !is_local_host(parts.host)) throw ConnectLoginError(HTTPS_REQUIRED);
}

}  // namespace marrowfen::auth
