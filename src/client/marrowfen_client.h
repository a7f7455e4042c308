#pragma once
// The running agent's way to the service: six calls over one authenticated session.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config_store.h"
#include "discovery/printer.h"
#include "platform/http/http.h"
#include "platform/json/json.h"

namespace marrowfen::client {

// A print job as the service hands it out (a JSON object; see job_execution for
// how its members are read).
using PrintJob = Json;

inline constexpr const char* CHECKSUM_MISMATCH = "Downloaded PDF checksum does not match the print job.";

class MarrowfenClient {
 public:
  // Reads the token once; throws the store's ConfigError when it cannot.
  explicit MarrowfenClient(config::AgentConfig config,
                           std::shared_ptr<http::HttpSession> session = nullptr);

  const config::AgentConfig& config() const { return _config; }
  http::HttpSession& session() { return *_session; }
  // server_url without trailing slashes.
  std::string base() const;

  void heartbeat();
  void report_printers(const std::vector<discovery::Printer>& printers);
  void revoke();
  // None for 204; otherwise the JSON body (which may itself be null or empty).
  std::optional<Json> next_job();
  void status(const Json& job_id, const std::string& status, const std::string& detail = "");
  // The same with a time-out of the caller's choice.
  void status(const Json& job_id, const std::string& status, const std::string& detail, http::Timeout timeout);
  // The verified PDF bytes. Throws KeyError, RequestFailure or ValueError(CHECKSUM_MISMATCH).
  std::string download(const PrintJob& job);

 private:
  config::AgentConfig _config;
  std::shared_ptr<http::HttpSession> _session;
};

}  // namespace marrowfen::client
