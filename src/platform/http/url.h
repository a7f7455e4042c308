#pragma once
// URL handling of the HTTP facility, over curl's URL parser: only absolute http
// and https URLs are requested, redirect locations are resolved against the URL
// they came from, and query parameters are form-encoded onto the URL.

#include <curl/curl.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace marrowfen::http::detail {

struct ParsedUrl {
  std::string url;     // normalised form
  std::string scheme;  // lower case
  std::string host;    // lower case
  std::optional<std::string> port;  // only when given and not the scheme's default
};

// Parses an absolute http or https URL; none otherwise, with a description of
// the fault through `fault` when given.
std::optional<ParsedUrl> parse_url(const std::string& url, std::string* fault);

// As parse_url; throws RequestFailure(OtherRequestFailure) with the fault.
ParsedUrl checked_url(const std::string& url);

// `location` resolved against `base`; throws RequestFailure(OtherRequestFailure)
// when it cannot be, or names a scheme other than http and https.
ParsedUrl resolve_location(const std::string& base, const std::string& location);

// The URL with the query parameters appended, before any fragment.
std::string with_params(const std::string& url, const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace marrowfen::http::detail
