#pragma once
// One print job from download to the printer's answer, and the submission to a
// printer's print service.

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
inline constexpr size_t SUCCEEDED_DETAIL_LIMIT = 1000;
// The longest a whole submission may take, on top of the bounds on each wait:
// a 256 MiB PDF over a 10 Mbit/s link and the printer's 90-second wait for its
// answer fit well within it, and a printer that keeps every wait short (an
// interim answer or a body byte now and then) cannot hold the agent for ever.
inline constexpr double SUBMIT_TOTAL_TIMEOUT = 600.0;
// The most of a printer's answer that is read: the 1000 characters reported
// take at most 4000 bytes, so this holds them many times over; the rest is
// left unread, and the printer is asked not to compress its answer.
inline constexpr size_t PRINTER_ANSWER_LIMIT = size_t{256} << 10;
inline constexpr const char* JOB_TOO_LARGE_FOR_MEMORY = "The print job could not be held in memory.";
inline constexpr const char* PRINTER_UNAVAILABLE = "The selected local printer is unavailable.";

// A job member read when the job arrives. One that cannot be read keeps its
// failure, raised where the job first needs the member, so a job fails at the
// same step whichever way its members are read.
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
  std::string shown_id;                      // the id as written in log lines ("" when missing)
  JobMember<std::string> path_id;            // the id as sent in status calls; KeyError when missing
  JobMember<std::string> download_url;       // KeyError when missing
  std::optional<std::string> sha256;         // none when missing; a digest that is no text is
                                             // kept as an empty text, which no download matches
  std::string file_name;                     // "label.pdf" when missing or empty
  JobMember<std::string> copies;             // the `copies` query value; ValueError when not whole
  std::optional<std::string> page_range;     // only when set
  JobMember<std::string> printer_key;        // "" when none; ValueError when `printer` is neither
                                             // an object nor null
  JobMember<std::optional<std::string>> printer_name;   // the `name` of the job's printer, when set
};

// Reads a job's members; never throws for the job's content.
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
// and submits. Logs as it goes and returns the final status, which the caller
// reports. Raises request failures of the `printing` report, and the failures
// of a job that cannot be executed as it stands (after telling the service it
// failed, when it can).
JobOutcome execute_job(MarrowfenClient& client, const JobRecord& job,
                       const std::vector<discovery::Printer>& printers);

// POSTs the PDF to "{endpoint}/print". Request failures become outcomes; a
// `copies` value that is not a whole number throws ValueError first.
SubmissionOutcome submit_to_printer(const PrintJob& job, const std::string& content,
                                    const std::string& endpoint,
                                    std::shared_ptr<http::HttpSession> session = nullptr);
// The same, taking over the PDF bytes instead of copying them.
SubmissionOutcome submit_to_printer(const PrintJob& job, std::string&& content, const std::string& endpoint,
                                    std::shared_ptr<http::HttpSession> session = nullptr);
// The same with other time-outs (for tests of the printer's silence).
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
std::vector<std::pair<std::string, std::string>> submission_parameters(const PrintJob& job);
std::vector<std::pair<std::string, std::string>> submission_parameters(const JobRecord& job);
// The job's `printer` member (null when missing). Throws ValueError when it is
// neither an object nor null.
const Json& job_printer(const PrintJob& job);

}  // namespace marrowfen::client
