#pragma once
// The URL splitting that the server-address rules rest on.

#include <optional>
#include <string>
#include <string_view>

namespace marrowfen::auth {

struct UrlParts {
  std::string scheme;               // lower-cased; empty when there is none
  std::string netloc;               // network location; empty when there is none
  std::optional<std::string> host;  // lower-cased (an IPv6 zone keeps its case); none when empty
};

// Splits a URL into scheme, network location and host. Throws
// marrowfen::ValueError when square brackets in the network location are
// malformed or do not hold an IPv6 address or an IPvFuture literal.
UrlParts split_url(const std::string& url);

// The text without Unicode white space at either end.
std::string strip_white_space(std::string_view text);

}  // namespace marrowfen::auth
