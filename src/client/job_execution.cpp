#include "client/job_execution.h"

#include <cmath>
#include <cstdio>
#include <utility>

#include "platform/errors/errors.h"
#include "platform/text/text.h"

namespace marrowfen::client {

std::string copies_parameter(const PrintJob& job) {
  const Json& copies = json::member(job, "copies");
  if (json::is_empty(copies)) return "1";
  if (copies.is_boolean()) return "1";  // true; false counts as empty
  if (copies.is_number_integer()) return copies.dump();
  if (copies.is_number_float()) {
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%.0f", std::trunc(copies.get<double>()));
    std::string text = buffer;
    return text == "-0" ? "0" : text;
  }
  if (copies.is_string()) {
    if (auto number = text::signed_decimal(copies.get<std::string>())) return *number;
  }
  throw ValueError("Print job copies is not a whole number: " + json::as_text(copies));
}

const Json& job_printer(const PrintJob& job) {
  const Json& printer = json::member(job, "printer");
  if (!printer.is_null() && !printer.is_object()) {
    throw ValueError("Print job printer is neither an object nor null: " + json::as_text(printer));
  }
  return printer;
}

std::vector<std::pair<std::string, std::string>> submission_parameters(const PrintJob& job) {
  std::vector<std::pair<std::string, std::string>> params;
  params.emplace_back("copies", copies_parameter(job));
  const Json& page_range = json::member(job, "page_range");
  if (json::is_set(page_range)) params.emplace_back("page_range", json::as_text(page_range));
  const Json& printer_name = json::member(job_printer(job), "name");
  if (json::is_set(printer_name)) params.emplace_back("printer_name", json::as_text(printer_name));
  return params;
}

SubmissionOutcome submit_to_printer(const PrintJob& job, const std::string& content,
                                    const std::string& endpoint,
                                    std::shared_ptr<http::HttpSession> session) {
  return submit_to_printer(job, std::string(content), endpoint, std::move(session),
                           http::Timeout{SUBMIT_CONNECT_TIMEOUT, SUBMIT_READ_TIMEOUT});
}

SubmissionOutcome submit_to_printer(const PrintJob& job, std::string&& content, const std::string& endpoint,
                                    std::shared_ptr<http::HttpSession> session) {
  return submit_to_printer(job, std::move(content), endpoint, std::move(session),
                           http::Timeout{SUBMIT_CONNECT_TIMEOUT, SUBMIT_READ_TIMEOUT});
}

SubmissionOutcome submit_to_printer(const PrintJob& job, std::string content, const std::string& endpoint,
                                    std::shared_ptr<http::HttpSession> session, http::Timeout timeout) {
  if (!session) session = std::make_shared<http::HttpSession>();
  http::Request request;
  request.method = "POST";
  request.url = text::strip_trailing_slashes(endpoint) + "/print";
  request.params = submission_parameters(job);
  const Json& filename = json::member(job, "filename");
  request.file = http::MultipartFile{"file", json::is_set(filename) ? json::as_text(filename) : "label.pdf",
                                     "application/pdf", std::move(content)};
  request.timeout = timeout;

  try {
    http::Response response = session->request(request);
    response.raise_for_status();
    return {"succeeded", text::first_characters(response.text(), SUCCEEDED_DETAIL_LIMIT)};
  } catch (const http::RequestFailure& failure) {
    if (failure.kind() == http::FailureKind::ResponseTimedOut) {
      return {"unknown", std::string("Printer response timed out after submission: ") + failure.what()};
    }
    return {"failed", failure.what()};
  }
}

}  // namespace marrowfen::client
