#pragma once
// Handing one PDF to a printer's print service.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/marrowfen_client.h"
#include "platform/http/http.h"

namespace marrowfen::client {

inline constexpr double SUBMIT_CONNECT_TIMEOUT = 10.0;
inline constexpr double SUBMIT_READ_TIMEOUT = 90.0;
inline constexpr size_t SUCCEEDED_DETAIL_LIMIT = 1000;
inline constexpr const char* PRINTER_UNAVAILABLE = "The selected local printer is unavailable.";

struct SubmissionOutcome {
  std::string status;   // "succeeded", "failed" or "unknown"
  std::string detail;
  bool operator==(const SubmissionOutcome&) const = default;
};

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

// The `copies` query value: "1" when the job's copies is empty, a number
// truncated toward zero, or a decimal text (sign and blanks allowed) in plain
// decimal form. Throws ValueError for anything else.
std::string copies_parameter(const PrintJob& job);
// The query of a submission, in the order copies, page_range, printer_name.
std::vector<std::pair<std::string, std::string>> submission_parameters(const PrintJob& job);
// The job's `printer` member (null when missing). Throws ValueError when it is
// neither an object nor null.
const Json& job_printer(const PrintJob& job);

}  // namespace marrowfen::client
