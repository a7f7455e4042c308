#pragma once
// The one home of URL handling, over curl's URL parser.
//
// split_url takes any text apart the lenient way an address typed by a user is
// read (scheme, network location, host), for rules on such addresses. The HTTP
// facility's own part (namespace detail) requests only absolute http and https
// URLs, resolves redirect locations against the URL they came from, and
// form-encodes query parameters onto the URL.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace marrowfen::http {

struct UrlParts {
  std::string scheme;               // lower-cased; empty when there is none
  std::string netloc;               // network location; empty when there is none
  std::optional<std::string> host;  // lower-cased (an IPv6 zone keeps its case); none when empty
};

// Splits a URL into scheme, network location and host:
// - the scheme is the text before the first ':' when it has the form of a
//   scheme name, otherwise none;
// - the network location follows "//" after the scheme's ':' (or at the start)
//   up to the first '/', '?' or '#';
// - the host is the network location after its last '@', either the text in
//   square brackets or the text before the first ':'.
// The port is not examined and nothing is decoded. Throws marrowfen::ValueError
// when square brackets in the network location are malformed or do not hold an
// IPv6 address (with an optional non-empty zone after '%') or an IPvFuture literal.
UrlParts split_url(const std::string& url);

}  // namespace marrowfen::http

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
