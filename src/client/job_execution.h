#pragma once
// One print job on its road, from the answer of `next_job` to its final
// status: the reporter through which every step of the road and every status
// report goes, the execution itself (download, routing, `printing`, the
// submission, the outcome), and the submission of a PDF to a printer's print
// service.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/marrowfen_client.h"
#include "client/print_job.h"
#include "discovery/printer.h"
#include "journal/background_post.h"
#include "journal/job_journal.h"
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

// The one place that tells the service, the log and the job journal what
// happens to a job: the road calls one of these at each step, in this order:
//   received   the job came with the answer of `next_job`; a job the journal
//              shows posted before ends here (its outcome is reported again)
//   printing   the printer is chosen: "Submitting ..." logged, `printing` reported,
//              and the post recorded durably (the PDF goes to the printer once
//              this returns)
//   outcome    the printer answered, or its answer is unknown
//   failed     the job ended before a printer had it (download, no printer)
// and, for a job that ends the run or that a stop cut short,
// failed_before_ending and stopped_before_answer. Each final status is in the
// journal before it goes to the service, and marked taken once the service
// has it. A final status that meets an outage is kept and sent again by
// send_kept() at the start of later passes, every one of them, in order, so
// no outcome is dropped during an outage while the passes go on; those the
// journal kept from an earlier run join them at the start (recover()). Used
// by the agent loop's thread only; a kept report's age is measured on `clock`,
// which the journal's time stamps share.
class JobReports {
 public:
  // Without a journal, what the road records lives in this object only.
  JobReports(std::shared_ptr<MarrowfenClient> client, std::shared_ptr<Clock> clock,
             std::shared_ptr<journal::JobJournal> journal = nullptr);
  ~JobReports();
  JobReports(const JobReports&) = delete;
  JobReports& operator=(const JobReports&) = delete;

  // Set before the first job.
  void set_journal(std::shared_ptr<journal::JobJournal> journal);
  const std::shared_ptr<journal::JobJournal>& journal() const { return _journal; }

  // At the start of a run, before the first job: every outcome of an earlier
  // run that the service has not taken becomes a kept report, oldest first,
  // aged from when it was known; a job that was posted and whose printer
  // never answered is `unknown` (journal::STOPPED_BEFORE_ANSWER). Each is
  // logged, and told to on_final.
  void recover();

  // "Received print job %s: %s, %s copy/copies.". Then whether the job goes
  // its usual road: not when the journal shows that it was posted to a
  // printer before. Such a job is never posted again: an INFO line says why,
  // and its recorded outcome, or `unknown` when the printer never answered,
  // is reported as its final status, as outcome() does (raising what it
  // raises), without `printing`.
  bool received(const PrintJob& job);
  // "Submitting print job %s to %s at %s.", then `printing` with "Submitting
  // to {name}" while the journal's thread records the post, on the disk
  // before this returns. Raises its request failures (the post is withdrawn
  // from the journal then); a stop cuts it short.
  void printing(const PrintJob& job, const discovery::Printer& printer);
  // The printer's outcome, then "Print job ... finished" once the service has
  // it. Raises its request failures; an outage keeps the report first (a 401
  // leaves it owed in the journal, for the next start). Goes out although the
  // stop has come: the job has reached the printer.
  void outcome(const PrintJob& job, JobStatus status, const std::string& detail);
  // A final `failed` with no "finished" line (the download failed, no printer).
  // Raises its request failures; an outage keeps the report first. Goes out
  // although the stop has come.
  void failed(const PrintJob& job, const std::string& detail);
  // `failed` for a job that cannot be executed as it stands and ends the run:
  // one attempt, whose failures are ignored (no id, the service unreachable;
  // the journal keeps the outcome owed for the next start).
  void failed_before_ending(const PrintJob& job, const std::string& detail);
  // `unknown` for a job that a stop cut short while the printer had the PDF,
  // told to on_final: one attempt within STOPPED_REPORT_TIMEOUT, made although
  // the stop has come; its failures are logged, not raised (the journal keeps
  // the outcome owed for the next start).
  void stopped_before_answer(const PrintJob& job, const std::string& detail);

  // Tries each kept report once, oldest first; never holds up the pass. An
  // outage (the service not reachable, 5xx or 429) keeps it for a later pass,
  // until it has been kept KEPT_REPORT_MAX_AGE: then it is given up with a
  // warning naming the job; when the service cannot be reached at all, the
  // rest wait for the next pass too. A 401 is raised (it ends the run, as for
  // any call), the report still kept. Any other refusal drops it with a
  // warning.
  void send_kept();
  // At the end of a run: a line naming each kept report that never went out
  // (an ERROR, or a WARNING when the journal on disk keeps it for the next start).
  void log_unreported() const;
  // How many final statuses are kept for a later pass.
  std::size_t kept_count() const { return _kept.size(); }

  // Told of each final status the moment it is known (`failed`, or the
  // printer's outcome), before it is reported; set before the first job.
  void set_on_final(std::function<void(JobStatus status, const std::string& detail)> on_final) {
    _on_final = std::move(on_final);
  }

 private:
  // A job's final status on its way to the service.
  struct Report {
    PrintJob job;
    JobStatus status;
    std::string detail;
    bool finished_line;   // "Print job ... finished ..." written once the service has it
    double kept_at = 0;   // when it first met an outage
  };
  void _final(Report report);
  // What a failed final status leaves: whether the report is kept for a
  // later pass (an outage); the journal is told.
  bool _settle_failure(const std::string& id, const http::RequestFailure& failure);
  void _tell_final(JobStatus status, const std::string& detail) const;

  std::shared_ptr<MarrowfenClient> _client;
  std::shared_ptr<Clock> _clock;
  std::shared_ptr<journal::JobJournal> _journal;
  std::unique_ptr<journal::BackgroundPost> _posts;   // of _journal
  std::deque<Report> _kept;   // oldest first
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
