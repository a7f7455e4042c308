#include "client/job_execution.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <utility>

#include "marrowfen/version.h"
#include "platform/errors/errors.h"
#include "platform/log/logging.h"
#include "platform/interrupt/interrupt.h"
#include "platform/text/text.h"

namespace marrowfen::client {

namespace {

// One attempt, bounded by a few seconds, to tell the service about a job that
// an interrupt cut short.
constexpr double STOPPED_REPORT_TIMEOUT = 5.0;

log::Logger& logger() { return log::get_logger(log::LOGGER_NAME); }

// Reads one member with `read`, keeping its failure for where it is needed.
template <class Read>
auto read_member(Read read) -> JobMember<decltype(read())> {
  try {
    return read();
  } catch (const std::exception&) {
    return JobMember<decltype(read())>(std::current_exception());
  }
}

// A failure as the job's detail: an allocation failure says what it means.
std::string description_of(const std::exception& failure) {
  if (dynamic_cast<const std::bad_alloc*>(&failure)) return JOB_TOO_LARGE_FOR_MEMORY;
  return failure.what();
}

// Tells the service that a job which cannot be executed as it stands failed,
// then raises the failure again: it ends the run. A job that cannot be reported
// (no id, the service unreachable) is only raised. Call from a handler.
[[noreturn]] void fail_job_and_raise(MarrowfenClient& client, const JobRecord& job, const std::exception& failure) {
  try {
    client.status(job.path_id.get(), "failed", failure.what());
  } catch (const std::exception&) {
  }
  throw;
}

// The run was ended (Ctrl-C) after the PDF went to the printer and before the
// printer answered: whether it printed cannot be known. One attempt, bounded by
// a few seconds, tells the service so, rather than leaving the job printing for
// ever. The interrupt is set aside meanwhile so that the report can go out; a
// further Ctrl-C cuts it short.
void report_stopped_before_answer(MarrowfenClient& client, const JobRecord& job) {
  clear_interrupt();
  try {
    client.status(job.path_id.get(), "unknown", STOPPED_BEFORE_PRINTER_ANSWERED, STOPPED_REPORT_TIMEOUT);
    log_job_finished(job.shown_id, "unknown", STOPPED_BEFORE_PRINTER_ANSWERED);
  } catch (const Interrupted&) {
  } catch (const std::exception& failure) {
    logger().warning("Could not report print job %s as unknown: %s", job.shown_id, failure.what());
  }
  request_interrupt();
}

// The printer the job is meant for: the one with the requested key, with no
// fallback; without a key the first of the listing; or none.
const discovery::Printer* choose_printer(const std::string& requested_key,
                                         const std::vector<discovery::Printer>& printers) {
  if (requested_key.empty()) return printers.empty() ? nullptr : &printers.front();
  auto match = std::find_if(printers.begin(), printers.end(),
                            [&](const discovery::Printer& p) { return p.external_key == requested_key; });
  return match == printers.end() ? nullptr : &*match;
}

}  // namespace

void log_job_finished(const std::string& shown_id, const std::string& status, const std::string& detail) {
  if (status == "succeeded") {
    logger().info("Print job %s finished with status %s: %s", shown_id, status, detail);
  } else {
    logger().warning("Print job %s finished with status %s: %s", shown_id, status, detail);
  }
}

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

JobRecord read_job(const PrintJob& job) {
  const Json& filename = json::member(job, "filename");
  const Json& page_range = json::member(job, "page_range");
  return JobRecord{
      json::as_text(json::member(job, "id")),
      read_member([&] { return json::as_text(json::required_member(job, "id")); }),
      read_member([&] { return json::as_text(json::required_member(job, "download_url")); }),
      stated_digest(job),
      json::is_set(filename) ? json::as_text(filename) : std::string("label.pdf"),
      read_member([&] { return copies_parameter(job); }),
      json::is_set(page_range) ? std::optional<std::string>(json::as_text(page_range)) : std::nullopt,
      read_member([&] {
        const Json& key = json::member(job_printer(job), "external_key");
        return json::is_set(key) ? json::as_text(key) : std::string();
      }),
      read_member([&] {
        const Json& name = json::member(job_printer(job), "name");
        return json::is_set(name) ? std::optional<std::string>(json::as_text(name)) : std::nullopt;
      }),
  };
}

std::vector<std::pair<std::string, std::string>> submission_parameters(const JobRecord& job) {
  std::vector<std::pair<std::string, std::string>> params;
  params.emplace_back("copies", job.copies.get());
  if (job.page_range) params.emplace_back("page_range", *job.page_range);
  if (const auto& name = job.printer_name.get()) params.emplace_back("printer_name", *name);
  return params;
}

SubmissionOutcome submit_to_printer(const PrintJob& job, const std::string& content,
                                    const std::string& endpoint,
                                    std::shared_ptr<http::HttpSession> session) {
  return submit_to_printer(read_job(job), std::string(content), endpoint, std::move(session),
                           http::Timeout{SUBMIT_CONNECT_TIMEOUT, SUBMIT_READ_TIMEOUT});
}

SubmissionOutcome submit_to_printer(const PrintJob& job, std::string&& content, const std::string& endpoint,
                                    std::shared_ptr<http::HttpSession> session) {
  return submit_to_printer(read_job(job), std::move(content), endpoint, std::move(session),
                           http::Timeout{SUBMIT_CONNECT_TIMEOUT, SUBMIT_READ_TIMEOUT});
}

SubmissionOutcome submit_to_printer(const PrintJob& job, std::string content, const std::string& endpoint,
                                    std::shared_ptr<http::HttpSession> session, http::Timeout timeout) {
  return submit_to_printer(read_job(job), std::move(content), endpoint, std::move(session), timeout);
}

SubmissionOutcome submit_to_printer(const JobRecord& job, std::string content, const std::string& endpoint,
                                    std::shared_ptr<http::HttpSession> session, http::Timeout timeout) {
  if (!timeout.total) timeout.total = SUBMIT_TOTAL_TIMEOUT;
  http::Request request;
  request.method = "POST";
  request.url = text::strip_trailing_slashes(endpoint) + "/print";
  request.params = submission_parameters(job);
  request.headers["Accept-Encoding"] = "identity";
  request.body_limit = http::BodyLimit{PRINTER_ANSWER_LIMIT, http::BodyLimit::Over::Cut};
  request.file = http::MultipartFile{"file", job.file_name, "application/pdf", std::move(content)};
  request.timeout = timeout;
  if (!session) session = std::make_shared<http::HttpSession>();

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

JobOutcome execute_job(MarrowfenClient& client, const JobRecord& job, const std::vector<discovery::Printer>& printers,
                       http::Timeout printer_timeout) {
  auto& log = logger();

  std::string content;
  try {
    content = client.download(job.download_url.get(), job.sha256);
  } catch (const std::exception& failure) {
    log.exception(failure, "Failed to download print job %s.", job.shown_id);
    return {"failed", description_of(failure), false};
  }

  const discovery::Printer* chosen = nullptr;
  try {
    chosen = choose_printer(job.printer_key.get(), printers);
  } catch (const ValueError& failure) {
    fail_job_and_raise(client, job, failure);
  }
  if (!chosen) {
    log.error("Print job %s failed: the selected local printer is unavailable.", job.shown_id);
    return {"failed", PRINTER_UNAVAILABLE, false};
  }

  log.info("Submitting print job %s to %s at %s.", job.shown_id, chosen->name, chosen->endpoint);
  client.status(job.path_id.get(), "printing", "Submitting to " + chosen->name);

  SubmissionOutcome outcome;
  try {
    outcome = submit_to_printer(job, std::move(content), chosen->endpoint, nullptr, printer_timeout);
  } catch (const Interrupted&) {
    report_stopped_before_answer(client, job);
    throw;
  } catch (const ValueError& failure) {
    // The job cannot be submitted as it stands (its copies is no whole number).
    fail_job_and_raise(client, job, failure);
  } catch (const std::bad_alloc&) {
    // Only this job is too large to handle; the agent goes on with the next.
    outcome = {"failed", JOB_TOO_LARGE_FOR_MEMORY};
  }
  return {outcome.status, outcome.detail, true};
}

}  // namespace marrowfen::client
