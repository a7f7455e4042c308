#include "platform/http/url.h"

#include <curl/curl.h>

#include "platform/errors/errors.h"
#include "platform/http/failure.h"
#include "platform/http/http.h"
#include "platform/http/transfer.h"
#include "platform/text/text.h"

namespace marrowfen::http {
namespace {

using text::ascii_lower;

struct CurlUrl {
  CURLU* handle = curl_url();
  CurlUrl() = default;
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;
  ~CurlUrl() { curl_url_cleanup(handle); }

  std::optional<std::string> get(CURLUPart part, unsigned int flags = 0) const {
    char* value = nullptr;
    if (curl_url_get(handle, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string result(value);
    curl_free(value);
    return result;
  }
};

constexpr const char* SPLIT_FAILURE = "Invalid IPv6 URL";

// Whether the text is an IPv6 address without a zone, as curl reads a bracketed
// host (through the system's inet_pton where there is one, which on Windows
// wants the socket library started: curl's global set-up does that).
bool is_ipv6_address(const std::string& text) {
  detail::global_init();
  CurlUrl parsed;
  const std::string url = "http://[" + text + "]/";
  return curl_url_set(parsed.handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
}

// An IPv6 address with an optional non-empty zone after "%".
bool is_ipv6_with_zone(const std::string& text) {
  std::string address = text;
  std::size_t percent = text.find('%');
  if (percent != std::string::npos) {
    std::string zone = text.substr(percent + 1);
    if (zone.empty() || zone.find('%') != std::string::npos) return false;
    address = text.substr(0, percent);
  }
  return is_ipv6_address(address);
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

}  // namespace

UrlParts split_url(const std::string& url) {
  UrlParts parts;
  std::string rest = url;
  std::size_t colon = url.find(':');
  if (colon != std::string::npos && text::is_scheme_name(std::string_view(url).substr(0, colon))) {
    parts.scheme = ascii_lower(url.substr(0, colon));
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
    if (!is_ipv6_with_zone(host) && !is_ipvfuture(host)) throw ValueError(SPLIT_FAILURE);
  } else if (has_open) {
    // The brackets sit in the user information only.
    throw ValueError(SPLIT_FAILURE);
  } else {
    host = host_and_port.substr(0, host_and_port.find(':'));
  }
  std::size_t percent = host.find('%');
  if (percent == std::string::npos) {
    host = ascii_lower(host);
  } else {
    host = ascii_lower(host.substr(0, percent)) + host.substr(percent);
  }
  if (!host.empty()) parts.host = host;
  return parts;
}

namespace detail {
namespace {

// Spaces and bytes beyond ASCII are percent-encoded; other schemes are parsed so
// that they can be named in the failure.
constexpr unsigned int URL_FLAGS = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE;

bool allowed_scheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

std::optional<ParsedUrl> parse_absolute(const CurlUrl& parsed, const std::string& original, std::string* fault) {
  ParsedUrl result;
  result.scheme = ascii_lower(parsed.get(CURLUPART_SCHEME).value_or(""));
  if (!allowed_scheme(result.scheme)) {
    if (fault) *fault = "Unsupported URL scheme '" + result.scheme + "' in '" + shown(original) + "': only http and https are allowed.";
    return std::nullopt;
  }
  result.host = ascii_lower(parsed.get(CURLUPART_HOST).value_or(""));
  if (result.host.empty()) {
    if (fault) *fault = "Invalid URL '" + shown(original) + "': no host supplied.";
    return std::nullopt;
  }
  result.port = parsed.get(CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
  result.url = parsed.get(CURLUPART_URL).value_or(original);
  return result;
}

}  // namespace

std::optional<ParsedUrl> parse_url(const std::string& url, std::string* fault) {
  CurlUrl parsed;
  const CURLUcode code = curl_url_set(parsed.handle, CURLUPART_URL, url.c_str(), URL_FLAGS);
  if (code != CURLUE_OK) {
    if (fault) {
      const auto separator = url.find("://");
      const bool scheme_like = separator != std::string::npos && text::is_scheme_name(url.substr(0, separator));
      if (!scheme_like) {
        *fault = "Invalid URL '" + shown(url) + "': no scheme supplied (expected http:// or https://).";
      } else {
        *fault = "Invalid URL '" + shown(url) + "': " + curl_url_strerror(code) + ".";
      }
    }
    return std::nullopt;
  }
  return parse_absolute(parsed, url, fault);
}

ParsedUrl checked_url(const std::string& url) {
  std::string fault;
  auto parsed = parse_url(url, &fault);
  if (!parsed) fail(FailureKind::OtherRequestFailure, fault);
  return *parsed;
}

ParsedUrl resolve_location(const std::string& base, const std::string& location) {
  CurlUrl parsed;
  if (curl_url_set(parsed.handle, CURLUPART_URL, base.c_str(), URL_FLAGS) != CURLUE_OK) {
    fail(FailureKind::OtherRequestFailure, "Invalid URL '" + shown(base) + "'.");
  }
  const CURLUcode code = curl_url_set(parsed.handle, CURLUPART_URL, location.c_str(), URL_FLAGS);
  if (code != CURLUE_OK) {
    fail(FailureKind::OtherRequestFailure, "Invalid redirect location '" + shown(location) + "' from " + shown(base) + ": " +
                                               curl_url_strerror(code) + ".");
  }
  std::string fault;
  auto result = parse_absolute(parsed, location, &fault);
  if (!result) fail(FailureKind::OtherRequestFailure, "Invalid redirect from " + shown(base) + ": " + fault);
  return *result;
}

std::string with_params(const std::string& url, const std::vector<std::pair<std::string, std::string>>& params) {
  if (params.empty()) return url;
  std::string query;
  for (const auto& [name, value] : params) {
    if (!query.empty()) query += '&';
    query += form_encode(name);
    query += '=';
    query += form_encode(value);
  }
  const auto hash = url.find('#');
  std::string head = url.substr(0, hash);
  const std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
  if (head.find('?') == std::string::npos) {
    head += '?';
  } else if (head.back() != '?' && head.back() != '&') {
    head += '&';
  }
  return head + query + fragment;
}

}  // namespace detail

std::string form_encode(const std::string& value) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  for (const char c : value) {
    if (text::is_ascii_alnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += HEX[byte >> 4];
      out += HEX[byte & 0x0F];
    }
  }
  return out;
}

}  // namespace marrowfen::http
