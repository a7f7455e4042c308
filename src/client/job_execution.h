#pragma once
// One print job from download to the printer's answer, and the submission of a
// PDF to a printer's print service.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/marrowfen_client.h"
#include "client/print_job.h"
#include "discovery/printer.h"
#include "platform/http/http.h"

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

struct SubmissionOutcome {
  JobStatus status = JobStatus::failed;   // succeeded, failed or unknown
  std::string detail;
  bool operator==(const SubmissionOutcome&) const = default;
};

// Executes one job: downloads and verifies the PDF, chooses the printer from
// `printers` (the listing taken before the job was fetched), reports `printing`,
// submits with `printer_timeout` to a peer that the printer's own announcement
// may lead to (a host name that resolves to this computer or to a special
// address of another fails the job) and reports the outcome, all through
// `reports`. Logs as it goes. Raises request failures of the status reports,
// KeyError("id") where a job without id is first reported, and the failures of
// a job that cannot be executed as it stands, after telling the service that
// it failed when it can. A job that cannot be held in memory fails. An
// interrupt while the printer has the PDF is reported as `unknown` (one short
// attempt) and raised again.
void execute_job(MarrowfenClient& client, JobReports& reports, const PrintJob& job,
                 const std::vector<discovery::Printer>& printers,
                 http::Timeout printer_timeout = {SUBMIT_CONNECT_TIMEOUT, SUBMIT_READ_TIMEOUT,
                                                  SUBMIT_TOTAL_TIMEOUT});

// POSTs the PDF to "{endpoint}/print" over `session`, or a fresh session.
// Request failures become outcomes; a `copies` value that is not a whole
// number throws ValueError first. The printer's answer is read up to
// PRINTER_ANSWER_LIMIT. A time-out without a total is given
// SUBMIT_TOTAL_TIMEOUT. With `peers`, the submission reaches only the peers
// that rule allows (execute_job gives the address the printer's announcement
// came from), directly, never through a proxy.
SubmissionOutcome submit_to_printer(const PrintJob& job, std::string content, const std::string& endpoint,
                                    std::shared_ptr<http::HttpSession> session = nullptr,
                                    http::Timeout timeout = {SUBMIT_CONNECT_TIMEOUT, SUBMIT_READ_TIMEOUT},
                                    std::optional<http::PeerRule> peers = std::nullopt);

// The query of a submission, in the order copies, page_range, printer_name.
std::vector<std::pair<std::string, std::string>> submission_parameters(const PrintJob& job);

}  // namespace marrowfen::client
