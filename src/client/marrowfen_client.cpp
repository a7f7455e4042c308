/*
 * Talks to the service over one HTTP session, which the constructor loads with the bearer token, a
 * user agent and a body limit that the calls then share. The service calls build their address
 * from base() and turn an error status into an exception with raise_for_status(). download() takes
 * the address the job names instead, so its scheme and host are checked before the session sends
 * anything. The PDF is hashed while it arrives and returned only if the digest equals the job's.
 */
#include "client/marrowfen_client.h"

#include <stdexcept>

#include "discovery/printer_report.h"
#include "marrowfen/version.h"
#include "platform/digest/sha256.h"
#include "platform/errors/errors.h"
#include "platform/http/url.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/text/text.h"

namespace marrowfen::client {
namespace {

constexpr double NEXT_JOB_TIMEOUT = 35.0;
constexpr double DOWNLOAD_TIMEOUT = 60.0;
constexpr std::size_t MAX_DETAIL_CHARACTERS = 2000;

// Whether a host (lower case, as the URL parser gives it) is this computer:
// localhost, an address of 127.0.0.0/8 in dotted form, or ::1.
bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  int octets = 0;
  size_t at = 0;
  // `<=` gives a trailing dot one more round: for "127.0.0.1." `at` ends at 10, the size, and the
  // empty part is refused. Without the dot, `at` is 10 against a size of 9 and the loop ends.
  while (at <= host.size()) {
    size_t end = host.find('.', at);
    if (end == std::string::npos) end = host.size();
    const std::string part = host.substr(at, end - at);
    // At most three digits and nothing else, so std::stoi below can neither throw nor overflow.
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos) return false;
    if (std::stoi(part) > 255 || (octets == 0 && part != "127")) return false;
    ++octets;
    at = end + 1;
  }
  // Short forms such as "127.1" stop at two octets and don't count as this computer.
  return octets == 4;
}

// Refuses, before any request, an address to which the session would send the
// token in the clear. One that cannot be parsed is left to the request, which
// fails on it before any traffic.
void require_https_unless_loopback(const std::string& url) {
  const auto parsed = http::detail::parse_url(url, nullptr);
  if (parsed && parsed->scheme == "http" && !is_loopback_host(parsed->host)) throw ValueError(DOWNLOAD_NEEDS_HTTPS);
}

}  // namespace

MarrowfenClient::MarrowfenClient(config::AgentConfig config, std::shared_ptr<http::HttpSession> session)
    : _config(std::move(config)), _session(session ? std::move(session) : std::make_shared<http::HttpSession>()) {
  const std::string token = _config.token();
  _session->headers()["Authorization"] = "Bearer " + token;
  _session->headers()["User-Agent"] = USER_AGENT;
  _session->body_limit() = http::BodyLimit{SERVICE_ANSWER_LIMIT};
}

// The paths added to this begin with a slash, so one left at the end would be doubled.
std::string MarrowfenClient::base() const {
  return text::strip_trailing_slashes(_config.server_url);
}

void MarrowfenClient::heartbeat() {
  Json body = Json::object();
  body["version"] = VERSION;
  body["platform"] = sysinfo::os_description();
  _session->post_json(base() + "/api/v1/agents/heartbeat", body, SHORT_TIMEOUT).raise_for_status();
}

void MarrowfenClient::report_printers(const std::vector<discovery::Printer>& printers) {
  Json body = Json::object();
  body["printers"] = discovery::report_form(printers);
  _session->put_json(base() + "/api/v1/agents/printers", body, SHORT_TIMEOUT).raise_for_status();
}

void MarrowfenClient::revoke() {
  _session->post(base() + "/api/v1/agents/logout", SHORT_TIMEOUT).raise_for_status();
}

std::optional<Json> MarrowfenClient::next_job() {
  http::Response response = _session->get(base() + "/api/v1/agents/jobs/next", NEXT_JOB_TIMEOUT);
  if (response.status_code == 204) return std::nullopt;
  // Comes before the parsing, so an error page is raised as a failure and not read as a job.
  response.raise_for_status();
  return response.json();
}

void MarrowfenClient::status(const Json& job_id, const std::string& status, const std::string& detail,
                             http::Timeout timeout, http::OnStop on_stop) {
  http::Request request;
  request.method = "POST";
  request.url = base() + "/api/v1/agents/jobs/" + json::as_text(job_id) + "/status";
  request.json = Json::object();
  (*request.json)["status"] = status;
  (*request.json)["detail"] = text::first_characters(detail, MAX_DETAIL_CHARACTERS);
  request.timeout = timeout;
  request.on_stop = on_stop;
  _session->request(request).raise_for_status();
}

std::string MarrowfenClient::download(const PrintJob& job) {
  // Declared ahead of the request because on_body holds a reference to it and feeds it during the
  // call.
  digest::Sha256 digest;
  if (!job.download_url) throw KeyError("download_url");
  http::Request request;
  request.url = *job.download_url;
  require_https_unless_loopback(request.url);
  request.timeout = http::Timeout(DOWNLOAD_TIMEOUT, DOWNLOAD_TIMEOUT, _download_bounds.total_timeout);
  request.body_limit = http::BodyLimit{_download_bounds.max_bytes};
  request.on_body = [&digest](std::string_view piece) { digest.update(piece); };
  http::Response response = _session->request(request);
  response.raise_for_status();
  // Checked after the status, so a failed download is reported as such even when the job has no
  // digest.
  if (!job.sha256) throw KeyError("sha256");
  if (*job.sha256 != digest.hex()) throw ValueError(CHECKSUM_MISMATCH);
  // A member isn't moved implicitly on return; without std::move the whole PDF would be copied.
  return std::move(response.content);
}

}  // namespace marrowfen::client
