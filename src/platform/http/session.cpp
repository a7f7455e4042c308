// HttpSession: default headers, the checks on a request before it goes out,
// and the redirect loop; each hop is one exchange (exchange.cpp).

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http/failure.h"
#include "platform/http/http.h"
#include "platform/http/redirect.h"
#include "platform/http/transfer.h"
#include "platform/http/url.h"
#include "platform/text/text.h"

namespace marrowfen::http {
namespace {

using detail::BodyKind;
using detail::fail;

bool valid_header_name(const std::string& name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return c > 0x20 && c < 0x7F && c != ':' && c != '(' && c != ')' && c != '<' && c != '>' && c != '@' &&
           c != ',' && c != ';' && c != '\\' && c != '"' && c != '/' && c != '[' && c != ']' && c != '?' &&
           c != '=' && c != '{' && c != '}';
  });
}

bool valid_header_value(const std::string& value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

std::mutex test_exchange_mutex;
std::shared_ptr<const TestExchange> installed_test_exchange;

std::shared_ptr<const TestExchange> test_exchange() {
  std::lock_guard lock(test_exchange_mutex);
  return installed_test_exchange;
}

}  // namespace

void set_test_exchange(TestExchange exchange) {
  auto next = exchange ? std::make_shared<const TestExchange>(std::move(exchange)) : nullptr;
  std::lock_guard lock(test_exchange_mutex);
  installed_test_exchange = std::move(next);
}

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(text::ascii_lower(x)) < static_cast<unsigned char>(text::ascii_lower(y));
  });
}

std::optional<std::string> Response::header(const std::string& name) const {
  const auto found = headers.find(name);
  if (found == headers.end()) return std::nullopt;
  return found->second;
}

namespace {

std::mutex& user_agent_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& user_agent_product() {
  static std::string product;
  return product;
}

}  // namespace

void set_user_agent_product(std::string product) {
  std::lock_guard lock(user_agent_mutex());
  user_agent_product() = std::move(product);
}

std::string default_user_agent() {
  detail::global_init();
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  std::string agent;
  {
    std::lock_guard lock(user_agent_mutex());
    if (!user_agent_product().empty()) agent = user_agent_product() + " ";
  }
  return agent + "libcurl/" + (info && info->version ? info->version : "unknown");
}

HttpSession::HttpSession() : _impl(std::make_unique<Impl>()) {
  _headers["User-Agent"] = default_user_agent();
  _headers["Accept-Encoding"] = "gzip, deflate";
  _headers["Accept"] = "*/*";
  _headers["Connection"] = "keep-alive";
}

HttpSession::~HttpSession() = default;

void HttpSession::set_ca_file(const std::filesystem::path& ca_file) {
  _impl->ca_file = ca_file.string();
  curl_easy_setopt(_impl->easy, CURLOPT_CAINFO, _impl->ca_file->c_str());
  curl_easy_setopt(_impl->easy, CURLOPT_PROXY_CAINFO, _impl->ca_file->c_str());
}

Response HttpSession::request(const Request& request) {
  detail::Outgoing outgoing;
  outgoing.method = text::ascii_upper(text::trim(request.method));
  if (outgoing.method.empty() || !valid_header_name(outgoing.method)) {
    fail(FailureKind::OtherRequestFailure, "Invalid request method '" + request.method + "'.");
  }
  outgoing.url = detail::checked_url(detail::with_params(request.url, request.params));

  Headers& headers = outgoing.headers;
  headers = _headers;
  for (const auto& [name, value] : request.headers) headers.insert_or_assign(name, value);
  if (headers.find("User-Agent") == headers.end()) headers["User-Agent"] = default_user_agent();
  for (const auto& [name, value] : headers) {
    if (!valid_header_name(name) || !valid_header_value(value)) {
      fail(FailureKind::OtherRequestFailure,
           "Invalid header '" + name + "': names are tokens and values hold no line breaks.");
    }
  }
  if (request.file && !valid_header_value(request.file->content_type)) {
    fail(FailureKind::OtherRequestFailure, "Invalid content type for the file part: it holds a line break.");
  }

  if (request.file) {
    outgoing.body_kind = BodyKind::Multipart;
    outgoing.file = &*request.file;
  } else if (request.json) {
    outgoing.body_kind = BodyKind::Json;
    outgoing.body = json::dumps(*request.json);
    if (headers.find("Content-Type") == headers.end()) headers["Content-Type"] = "application/json";
  } else if (outgoing.method != "GET" && outgoing.method != "HEAD") {
    outgoing.body_kind = BodyKind::Empty;
  }

  if (const auto exchange = test_exchange()) {
    Request seen = request;
    seen.headers = headers;
    Response response = (*exchange)(seen);
    if (request.on_body && !response.content.empty()) request.on_body(response.content);
    return response;
  }

  detail::Bounds bounds;
  if (request.timeout.total) {
    bounds.deadline = detail::TransferClock::now() + std::chrono::duration_cast<detail::TransferClock::duration>(
                                                         std::chrono::duration<double>(*request.timeout.total));
  }
  bounds.limit = request.body_limit ? request.body_limit : _body_limit;
  if (request.on_body) bounds.on_body = &request.on_body;
  if (request.peer_rule) bounds.peer_rule = &*request.peer_rule;

  for (int redirects = 0;; ++redirects) {
    Response response = _impl->exchange(outgoing, request.timeout, bounds);
    if (!detail::is_followed_redirect(response)) return response;
    if (redirects == MAX_REDIRECTS) {
      fail(FailureKind::OtherRequestFailure, "Exceeded " + std::to_string(MAX_REDIRECTS) + " redirects.");
    }
    detail::follow_redirect(outgoing, response.status_code,
                            detail::resolve_location(outgoing.url.url, *response.header("Location")));
  }
}

namespace {

Request simple_request(std::string method, const std::string& url, Timeout timeout,
                       std::optional<Json> json = std::nullopt) {
  Request request;
  request.method = std::move(method);
  request.url = url;
  request.json = std::move(json);
  request.timeout = timeout;
  return request;
}

}  // namespace

Response HttpSession::get(const std::string& url, Timeout timeout) {
  return request(simple_request("GET", url, timeout));
}

Response HttpSession::post_json(const std::string& url, const Json& body, Timeout timeout) {
  return request(simple_request("POST", url, timeout, body));
}

Response HttpSession::put_json(const std::string& url, const Json& body, Timeout timeout) {
  return request(simple_request("PUT", url, timeout, body));
}

Response HttpSession::post(const std::string& url, Timeout timeout) {
  return request(simple_request("POST", url, timeout));
}


}  // namespace marrowfen::http
