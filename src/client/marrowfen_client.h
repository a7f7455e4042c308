#pragma once
// The running agent's way to the service: six calls over one authenticated session.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/print_job.h"
#include "config/config_store.h"
#include "discovery/printer.h"
#include "platform/http/http.h"
#include "platform/json/json.h"

namespace marrowfen::client {

inline constexpr const char* CHECKSUM_MISMATCH = "Downloaded PDF checksum does not match the print job.";
// The detail of a job whose download would carry the agent's token in the clear.
inline constexpr const char* DOWNLOAD_NEEDS_HTTPS =
    "The print job's download_url uses plain http to a host other than this computer; the agent sends its "
    "token over https only.";

// The most a job's PDF may weigh. A label is a few hundred KiB and a long
// multi-page document tens of MiB; anything near this is a fault or an attack,
// refused before the memory is spent.
inline constexpr std::size_t DOWNLOAD_LIMIT = std::size_t{256} << 20;
// The longest a whole download may take, on top of the 60-second bound on each
// wait: the full 256 MiB at about 2.5 Mbit/s, a real label on any link, while
// a server that trickles its bytes for ever cannot hold the agent.
inline constexpr double DOWNLOAD_TOTAL_TIMEOUT = 900.0;
// The most of any other answer of the service that the client holds: a job is
// a few hundred bytes and the other answers are not read at all.
inline constexpr std::size_t SERVICE_ANSWER_LIMIT = std::size_t{4} << 20;
// The time-out of the short calls: heartbeat, printer report, logout, job status.
inline constexpr double SHORT_TIMEOUT = 15.0;

// What a download may take; changeable for tests.
struct DownloadBounds {
  std::size_t max_bytes = DOWNLOAD_LIMIT;
  double total_timeout = DOWNLOAD_TOTAL_TIMEOUT;
};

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
  // `on_stop` carry_on for a report owed although the session's stop has come.
  void status(const Json& job_id, const std::string& status, const std::string& detail = "",
              http::Timeout timeout = SHORT_TIMEOUT, http::OnStop on_stop = http::OnStop::cut_short);
  // The verified PDF bytes of the job's download_url. A job without it fails
  // with KeyError("download_url") before any request, and so does, with
  // ValueError(DOWNLOAD_NEEDS_HTTPS), one whose address is plain http to a
  // host other than this computer (localhost, 127.0.0.0/8, ::1), since the
  // session carries the token; a digest that the job
  // lacks fails with KeyError("sha256") after the download; one that differs
  // with ValueError(CHECKSUM_MISMATCH). The digest is computed as the bytes
  // arrive. A body over the download bounds fails as a RequestFailure
  // (OtherRequestFailure) before it is all held, an announced one before any
  // of it comes.
  std::string download(const PrintJob& job);
  DownloadBounds& download_bounds() { return _download_bounds; }

 private:
  config::AgentConfig _config;
  std::shared_ptr<http::HttpSession> _session;
  DownloadBounds _download_bounds;
};

}  // namespace marrowfen::client
