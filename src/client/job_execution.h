#pragma once
// One print job on its road, from the answer of `next_job` to its final
// status: the reporter through which every step of the road and every status
// report goes, the execution itself (download, routing, `printing`, the
// submission, the outcome), and the submission of a PDF to a printer's print
// service.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/marrowfen_client.h"
#include "client/print_job.h"
#include "discovery/printer.h"
#include "platform/http/http.h"
#include "platform/sync/clock.h"
#include "platform/sync/stop.h"

namespace marrowfen::client {

inline constexpr double SUBMIT_CONNECT_TIMEOUT = 10.0;
inline constexpr double SUBMIT_READ_TIMEOUT = 90.0;
// The longest a whole submission may take, on top of the bounds on each wait:
// the largest PDF the agent downloads (256 MiB) over a 10 Mbit/s link takes
// about 215 seconds, and the printer may take its 90 seconds to answer; a
// printer that keeps every wait short (an interim answer or a body byte now
// and then) cannot hold the agent longer than this.
inline constexpr double SUBMIT_TOTAL_TIMEOUT = 600.0;
inline constexpr std::size_t SUCCEEDED_DETAIL_LIMIT = 1000;
// The most of a printer's answer that is read: the 1000 characters reported
// take at most 4000 bytes in any encoding, so this holds them many times over;
// the rest is left unread, and the printer is asked not to compress its answer.
inline constexpr std::size_t PRINTER_ANSWER_LIMIT = std::size_t{256} << 10;
inline constexpr const char* PRINTER_UNAVAILABLE = "The selected local printer is unavailable.";
inline constexpr const char* JOB_TOO_LARGE_FOR_MEMORY = "The print job could not be held in memory.";
inline constexpr const char* STOPPED_BEFORE_PRINTER_ANSWERED =
    "The agent was stopped before the printer answered; the job may or may not have printed.";
// One attempt, bounded by a few seconds, to tell the service about a job that
// a stop cut short while the printer had its PDF.
inline constexpr double STOPPED_REPORT_TIMEOUT = 5.0;
// How long a final status that keeps meeting outages is kept and tried again:
// a day covers any outage of the service worth waiting out, and a status call
// that still fails after it (a job the service cannot take a status for) is
// given up with a warning.
inline constexpr double KEPT_REPORT_MAX_AGE = 24 * 60 * 60.0;

struct SubmissionOutcome {
  JobStatus status = JobStatus::failed;   // succeeded, failed or unknown
  std::string detail;
  bool operator==(const SubmissionOutcome&) const = default;
};

// The one place that tells the service and the log what happens to a job: the
// road calls one of these at each step, in this order, so whatever must hear
// of a step (a journal of the jobs on their way) is added here:
//   received   the job came with the answer of `next_job`
//   printing   the printer is chosen: "Submitting ..." logged, `printing` reported
//              (the PDF goes to the printer once this returns)
//   outcome    the printer answered, or its answer is unknown
//   failed     the job ended before a printer had it (download, no printer)
// and, for a job that ends the run or that a stop cut short,
// failed_before_ending and stopped_before_answer.
// A final status that meets an outage is kept and sent again by send_kept() at
// the start of later passes, so no outcome is dropped during an outage while
// the passes go on. Used by the agent loop's thread only; the kept report's
// age is measured on `clock`.
class JobReports {
 public:
  JobReports(std::shared_ptr<MarrowfenClient> client, std::shared_ptr<Clock> clock);
  ~JobReports();
  JobReports(const JobReports&) = delete;
  JobReports& operator=(const JobReports&) = delete;

  // "Received print job %s: %s, %s copy/copies."
  void received(const PrintJob& job);
  // "Submitting print job %s to %s at %s.", then `printing` with "Submitting
  // to {name}". Raises its request failures; a stop cuts it short.
  void printing(const PrintJob& job, const discovery::Printer& printer);
  // The printer's outcome, then "Print job ... finished" once the service has
  // it. Raises its request failures; an outage keeps the report first. Goes
  // out although the stop has come: the job has reached the printer.
  void outcome(const PrintJob& job, JobStatus status, const std::string& detail);
  // A final `failed` with no "finished" line (the download failed, no printer).
  // Raises its request failures; an outage keeps the report first. Goes out
  // although the stop has come.
  void failed(const PrintJob& job, const std::string& detail);
  // `failed` for a job that cannot be executed as it stands and ends the run:
  // one attempt, whose failures are ignored (no id, the service unreachable).
  void failed_before_ending(const PrintJob& job, const std::string& detail);
  // `unknown` for a job that a stop cut short while the printer had the PDF:
  // one attempt within STOPPED_REPORT_TIMEOUT, made although the stop has come;
  // its failures are logged, not raised.
  void stopped_before_answer(const PrintJob& job, const std::string& detail);

  // Tries the kept report once, if there is one; never holds up the pass. An
  // outage (the service not reachable, 5xx or 429) keeps it for a later pass,
  // until it has been kept KEPT_REPORT_MAX_AGE: then it is given up with a
  // warning naming the job. A 401 is raised (it ends the run, as for any
  // call), the report still kept. Any other refusal drops it with a warning.
  void send_kept();
  // At the end of a run: an ERROR line naming a kept report that never went out.
  void log_unreported() const;

  // Told of each final status the moment it is known (`failed`, or the
  // printer's outcome), before it is reported; set before the first job.
  void set_on_final(std::function<void(JobStatus status, const std::string& detail)> on_final) {
    _on_final = std::move(on_final);
  }

 private:
  struct Report;
  void _final(Report report);

  std::shared_ptr<MarrowfenClient> _client;
  std::shared_ptr<Clock> _clock;
  std::unique_ptr<Report> _kept;
  std::function<void(JobStatus, const std::string&)> _on_final;
};

// The printer the job is meant for: the one with the requested key, with no
// fallback; without a key the first of the listing; or none. Throws
// ValueError for a job whose `printer` names nothing that can be read.
const discovery::Printer* choose_printer(const PrintJob& job, const std::vector<discovery::Printer>& printers);

// Executes one job: downloads and verifies the PDF, chooses the printer from
// `printers` (the listing taken before the job was fetched), reports `printing`,
// submits with `printer_timeout` to a peer that the printer's own announcement
// may lead to (a host name that resolves to this computer or to a special
// address of another fails the job) and reports the outcome, all through
// `reports`. Raises request failures of the status reports, KeyError("id")
// where a job without id is first reported, and the failures of a job that
// cannot be executed as it stands, after telling the service that it failed
// when it can. A job that cannot be held in memory fails. `stop` (the agent's)
// cuts the download and the submission short: a stop during the download
// reports nothing; one while the printer has the PDF is reported `unknown`.
// Both raise marrowfen::Stopped.
void execute_job(MarrowfenClient& client, JobReports& reports, const PrintJob& job,
                 const std::vector<discovery::Printer>& printers, const StopToken& stop,
                 http::Timeout printer_timeout = {SUBMIT_CONNECT_TIMEOUT, SUBMIT_READ_TIMEOUT,
                                                  SUBMIT_TOTAL_TIMEOUT});

// POSTs the PDF to the print URL of `endpoint` over `session`, or a fresh
// session that `stop` cuts short. Request failures become outcomes; a `copies`
// value that is not a whole number throws ValueError first. The printer's
// answer is read up to PRINTER_ANSWER_LIMIT. A time-out without a total is
// given SUBMIT_TOTAL_TIMEOUT. With `peers`, the submission reaches only the
// peers that rule allows (execute_job gives the address the printer's
// announcement came from), directly, never through a proxy.
SubmissionOutcome submit_to_printer(const PrintJob& job, std::string content, const std::string& endpoint,
                                    std::shared_ptr<http::HttpSession> session = nullptr,
                                    http::Timeout timeout = {SUBMIT_CONNECT_TIMEOUT, SUBMIT_READ_TIMEOUT},
                                    const StopToken& stop = {},
                                    std::optional<http::PeerRule> peers = std::nullopt);

// The query of a submission, in the order copies, page_range, printer_name.
// Throws ValueError when the job's copies is no whole number.
std::vector<std::pair<std::string, std::string>> submission_parameters(const PrintJob& job);

}  // namespace marrowfen::client
