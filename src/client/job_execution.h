#pragma once
// Handing one PDF to a printer's print service.

#include <memory>
#include <string>

#include "client/marrowfen_client.h"
#include "platform/http/http.h"

namespace marrowfen::client {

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

}  // namespace marrowfen::client
