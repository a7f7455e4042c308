#include "client/job_execution.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <utility>


namespace marrowfen::client {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A decimal integer with optional sign and surrounding white space, normalised
// to its plain decimal form; none when the text holds anything else.
std::optional<std::string> parse_decimal(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && is_blank(text[begin])) ++begin;
  while (end > begin && is_blank(text[end - 1])) --end;
  bool negative = false;
  if (begin < end && (text[begin] == '+' || text[begin] == '-')) {
    negative = text[begin] == '-';
    ++begin;
  }
  if (begin == end) return std::nullopt;
  for (size_t i = begin; i < end; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  }
  while (begin + 1 < end && text[begin] == '0') ++begin;
  std::string digits = text.substr(begin, end - begin);
  if (digits == "0") return digits;
  return negative ? "-" + digits : digits;
}

std::string strip_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// The first `limit` characters (code points) of UTF-8 text.
std::string first_characters(const std::string& text, size_t limit) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == limit) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

}  // namespace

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
    if (auto number = parse_decimal(copies.get<std::string>())) return *number;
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
  request.url = strip_trailing_slashes(endpoint) + "/print";
  request.params = submission_parameters(job);
  const Json& filename = json::member(job, "filename");
  request.file = http::MultipartFile{"file", json::is_set(filename) ? json::as_text(filename) : "label.pdf",
                                     "application/pdf", std::move(content)};
  request.timeout = timeout;

  try {
    http::Response response = session->request(request);
    response.raise_for_status();
    return {"succeeded", first_characters(response.text(), SUCCEEDED_DETAIL_LIMIT)};
  } catch (const http::RequestFailure& failure) {
    if (failure.kind() == http::FailureKind::ResponseTimedOut) {
      return {"unknown", std::string("Printer response timed out after submission: ") + failure.what()};
    }
    return {"failed", failure.what()};
  }
}

}  // namespace marrowfen::client
