#pragma once
// One print job from download to the printer's answer, and the submission of a
// PDF to a printer's print service.

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/marrowfen_client.h"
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

// A job member read when the job arrives. One that cannot be read keeps its
// failure, raised where the job first needs the member, so a job fails at the
// same step as if the member were read there.
template <class T>
class JobMember {
 public:
  JobMember(T value) : _value(std::move(value)) {}  // NOLINT: implicit on purpose
  explicit JobMember(std::exception_ptr failure) : _failure(std::move(failure)) {}

  // The value, or the failure of reading it.
  const T& get() const {
    if (_failure) std::rethrow_exception(_failure);
    return *_value;
  }

 private:
  std::optional<T> _value;
  std::exception_ptr _failure;
};

// The members of a print job that its execution uses, read once.
struct JobRecord {
  std::string shown_id;                 // the id as written in log lines ("" when missing)
  JobMember<std::string> path_id;       // the id as sent in status calls; KeyError when missing
  JobMember<std::string> download_url;  // KeyError when missing
  std::optional<std::string> sha256;    // as stated_digest() gives it
  std::string file_name;                // "label.pdf" when missing or empty
  JobMember<std::string> copies;        // the `copies` query value; ValueError when not whole
  std::optional<std::string> page_range;  // only when set
  JobMember<std::string> printer_key;     // "" when none; ValueError when `printer` is
                                          // neither an object nor null
  JobMember<std::optional<std::string>> printer_name;  // the `name` of the job's printer, when set
};

// Reads a job's members; never throws for what the job holds.
JobRecord read_job(const PrintJob& job);

struct SubmissionOutcome {
  std::string status;   // "succeeded", "failed" or "unknown"
  std::string detail;
  bool operator==(const SubmissionOutcome&) const = default;
};

// The end of a job's execution: the final status to report, and whether the
// "Print job ... finished" line is owed once the service has it.
struct JobOutcome {
  std::string status;
  std::string detail;
  bool owes_finished_line = false;
};

// Executes one job: downloads and verifies the PDF, chooses the printer from
// `printers` (the listing taken before the job was fetched), reports `printing`
// and submits with `printer_timeout`. Logs as it goes and returns the final
// status, which the caller reports. Raises request failures of the `printing`
// report, KeyError("id") where a job without id is first reported, and the
// failures of a job that cannot be executed as it stands, after telling the
// service that it failed when it can. A job that cannot be held in memory
// fails. An interrupt while the printer has the PDF is reported as `unknown`
// (one short attempt) and raised again.
JobOutcome execute_job(MarrowfenClient& client, const JobRecord& job, const std::vector<discovery::Printer>& printers,
                       http::Timeout printer_timeout = {SUBMIT_CONNECT_TIMEOUT, SUBMIT_READ_TIMEOUT,
                                                        SUBMIT_TOTAL_TIMEOUT});

// Logs "Print job %s finished with status %s: %s": INFO for `succeeded`,
// WARNING otherwise.
void log_job_finished(const std::string& shown_id, const std::string& status, const std::string& detail);

// POSTs the PDF to "{endpoint}/print". Request failures become outcomes; a
// `copies` value that is not a whole number throws ValueError first. The
// printer's answer is read up to PRINTER_ANSWER_LIMIT.
SubmissionOutcome submit_to_printer(const PrintJob& job, const std::string& content,
                                    const std::string& endpoint,
                                    std::shared_ptr<http::HttpSession> session = nullptr);
// The same, taking over the PDF bytes instead of copying them.
SubmissionOutcome submit_to_printer(const PrintJob& job, std::string&& content, const std::string& endpoint,
                                    std::shared_ptr<http::HttpSession> session = nullptr);
// The same with other time-outs (for tests of the printer's silence). A
// time-out without a total is given SUBMIT_TOTAL_TIMEOUT.
SubmissionOutcome submit_to_printer(const PrintJob& job, std::string content, const std::string& endpoint,
                                    std::shared_ptr<http::HttpSession> session, http::Timeout timeout);
// The same for a job already read.
SubmissionOutcome submit_to_printer(const JobRecord& job, std::string content, const std::string& endpoint,
                                    std::shared_ptr<http::HttpSession> session, http::Timeout timeout);

// The `copies` query value: "1" when the job's copies is empty, a number
// truncated toward zero, or a decimal text (sign and blanks allowed) in plain
// decimal form. Throws ValueError for anything else.
std::string copies_parameter(const PrintJob& job);
// The query of a submission, in the order copies, page_range, printer_name.
std::vector<std::pair<std::string, std::string>> submission_parameters(const JobRecord& job);
// The job's `printer` member (null when missing). Throws ValueError when it is
// neither an object nor null.
const Json& job_printer(const PrintJob& job);

}  // namespace marrowfen::client
