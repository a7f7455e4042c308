#pragma once
// The rules on server addresses (the URL splitting they rest on is the URL
// facility's, platform/http/url.h).

#include <optional>
#include <string>
#include <string_view>

#include "auth/login_errors.h"

namespace marrowfen::auth {

// The text without Unicode white space at either end.
std::string strip_white_space(std::string_view text);

// The address as typed, without surrounding white space and trailing slashes,
// with "https://" in front when it names no scheme. Throws ConnectLoginError
// when it is not http or https with a network location, or plain http to a
// host other than this machine; ValueError when http::split_url cannot split it.
std::string normalize_server_url(const std::string& value);

// Whether a host (as split from an address) is this machine: localhost, ::1 or
// 127.0.0.1, compared exactly.
bool is_local_host(const std::optional<std::string>& host);

// Refuses plain http to any host but this machine with the HTTPS message, so a
// secret never crosses the network in the clear. An address that cannot be split
// is refused as invalid ("Enter a valid Marrowfen server URL."); others pass.
void require_https_for_remote(const std::string& url);

}  // namespace marrowfen::auth
