#include "platform/http/url.h"

#include "platform/http/failure.h"
#include "platform/http/http.h"
#include "platform/text/text.h"

namespace marrowfen::http {
namespace detail {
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
