#include "auth/server_url.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "platform/errors/errors.h"
#include "platform/text/text.h"
#include "platform/udp/udp_socket.h"

namespace marrowfen::auth {
namespace {

constexpr const char* INVALID_URL = "Enter a valid Marrowfen server URL.";
constexpr const char* HTTPS_REQUIRED = "Marrowfen Connect requires HTTPS except for localhost development.";
constexpr const char* SPLIT_FAILURE = "Invalid IPv6 URL";

bool is_space(UChar32 c) {
  // Unicode white space, plus the ASCII separators U+001C to U+001F.
  return u_isUWhiteSpace(c) || (c >= 0x1C && c <= 0x1F);
}

// IPvFuture: "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" ).
bool is_ipvfuture(const std::string& text) {
  if (text.size() < 4 || (text[0] != 'v' && text[0] != 'V')) return false;
  std::size_t dot = text.find('.', 1);
  if (dot == std::string::npos || dot == 1 || dot + 1 == text.size()) return false;
  for (std::size_t i = 1; i < dot; ++i) {
    if (!text::is_ascii_hex_digit(text[i])) return false;
  }
  static const std::string OTHERS = "-._~!$&'()*+,;=:";
  for (std::size_t i = dot + 1; i < text.size(); ++i) {
    if (!text::is_ascii_alnum(text[i]) && OTHERS.find(text[i]) == std::string::npos) return false;
  }
  return true;
}

// An IPv6 address with an optional non-empty zone after "%".
bool is_ipv6(const std::string& text) {
  std::string address = text;
  std::size_t percent = text.find('%');
  if (percent != std::string::npos) {
    std::string zone = text.substr(percent + 1);
    if (zone.empty() || zone.find('%') != std::string::npos) return false;
    address = text.substr(0, percent);
  }
  return udp::is_ipv6_address(address);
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

UrlParts split_url(const std::string& url) {
  UrlParts parts;
  std::string rest = url;
  std::size_t colon = url.find(':');
  if (colon != std::string::npos && text::is_scheme_name(std::string_view(url).substr(0, colon))) {
    parts.scheme = text::ascii_lower(url.substr(0, colon));
    rest = url.substr(colon + 1);
  }
  if (rest.rfind("//", 0) == 0) {
    std::size_t end = rest.find_first_of("/?#", 2);
    parts.netloc = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
  }
  const std::string& netloc = parts.netloc;
  const bool has_open = netloc.find('[') != std::string::npos;
  const bool has_close = netloc.find(']') != std::string::npos;
  if (has_open != has_close) throw ValueError(SPLIT_FAILURE);

  std::size_t at = netloc.rfind('@');
  std::string host_and_port = at == std::string::npos ? netloc : netloc.substr(at + 1);
  std::string host;
  std::size_t open = host_and_port.find('[');
  if (open != std::string::npos) {
    if (open > 0) throw ValueError(SPLIT_FAILURE);
    std::size_t close = host_and_port.find(']');
    if (close == std::string::npos) throw ValueError(SPLIT_FAILURE);  // "]" only before the "@"
    std::string after = host_and_port.substr(close + 1);
    if (!after.empty() && after[0] != ':') throw ValueError(SPLIT_FAILURE);
    host = host_and_port.substr(1, close - 1);
    if (!is_ipv6(host) && !is_ipvfuture(host)) throw ValueError(SPLIT_FAILURE);
  } else if (has_open) {
    // The brackets sit in the user information only.
    throw ValueError(SPLIT_FAILURE);
  } else {
    host = host_and_port.substr(0, host_and_port.find(':'));
  }
  std::size_t percent = host.find('%');
  if (percent == std::string::npos) {
    host = text::ascii_lower(host);
  } else {
    host = text::ascii_lower(host.substr(0, percent)) + host.substr(percent);
  }
  if (!host.empty()) parts.host = host;
  return parts;
}

std::string normalize_server_url(const std::string& value) {
  std::string address = text::strip_trailing_slashes(strip_white_space(value));
  if (address.find("://") == std::string::npos) address = "https://" + address;
  UrlParts parts = split_url(address);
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
  UrlParts parts;
  try {
    parts = split_url(url);
  } catch (const ValueError&) {
    // Not an address this rule can judge, yet the request's own parser may still
    // find a remote host in it ("http://[::1]@host"): refuse it.
    throw ConnectLoginError(INVALID_URL);
  }
  if (parts.scheme == "http" && !is_local_host(parts.host)) throw ConnectLoginError(HTTPS_REQUIRED);
}

}  // namespace marrowfen::auth
