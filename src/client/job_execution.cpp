#include "client/job_execution.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <cstdio>
#include <utility>

#include "platform/errors/errors.h"
#include "platform/log/logging.h"
#include "platform/text/text.h"

namespace marrowfen::client {

namespace {

log::Logger& logger() { return log::get_logger(log::LOGGER_NAME); }

// Reads one member with `read`, keeping its failure for later.
template <class Read>
auto read_member(Read read) -> JobMember<decltype(read())> {
  try {
    return read();
  } catch (const std::exception&) {
    return JobMember<decltype(read())>(std::current_exception());
  }
}

// Tells the service that a job which cannot be executed as it stands failed,
// then raises the failure again: it ends the run. A job that cannot be
// reported (no id, the service unreachable) is only raised.
[[noreturn]] void fail_job_and_raise(MarrowfenClient& client, const JobRecord& job, const std::exception& failure) {
  try {
    client.status(job.path_id.get(), "failed", failure.what());
  } catch (const std::exception&) {
  }
  throw;
}

const discovery::Printer* choose_printer(const std::string& requested_key,
                                         const std::vector<discovery::Printer>& printers) {
  if (requested_key.empty()) return printers.empty() ? nullptr : &printers.front();
  auto match = std::find_if(printers.begin(), printers.end(),
                            [&](const discovery::Printer& p) { return p.external_key == requested_key; });
  return match == printers.end() ? nullptr : &*match;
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
  std::optional<std::string> sha256;
  if (job.is_object() && job.contains("sha256")) {
    const Json& digest = job["sha256"];
    sha256 = digest.is_string() ? digest.get<std::string>() : std::string();
  }
  return JobRecord{
      json::as_text(json::member(job, "id")),
      read_member([&] { return json::as_text(json::required_member(job, "id")); }),
      read_member([&] { return json::as_text(json::required_member(job, "download_url")); }),
      std::move(sha256),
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

std::vector<std::pair<std::string, std::string>> submission_parameters(const PrintJob& job) {
  return submission_parameters(read_job(job));
}

SubmissionOutcome submit_to_printer(const PrintJob& job, const std::string& content,
                                    const std::string& endpoint,
                                    std::shared_ptr<http::HttpSession> session) {
  return submit_to_printer(read_job(job), std::string(content), endpoint, std::move(session),
                           http::Timeout{SUBMIT_CONNECT_TIMEOUT, SUBMIT_READ_TIMEOUT, SUBMIT_TOTAL_TIMEOUT});
}

SubmissionOutcome submit_to_printer(const PrintJob& job, std::string&& content, const std::string& endpoint,
                                    std::shared_ptr<http::HttpSession> session) {
  return submit_to_printer(read_job(job), std::move(content), endpoint, std::move(session),
                           http::Timeout{SUBMIT_CONNECT_TIMEOUT, SUBMIT_READ_TIMEOUT, SUBMIT_TOTAL_TIMEOUT});
}

SubmissionOutcome submit_to_printer(const PrintJob& job, std::string content, const std::string& endpoint,
                                    std::shared_ptr<http::HttpSession> session, http::Timeout timeout) {
  return submit_to_printer(read_job(job), std::move(content), endpoint, std::move(session), timeout);
}

SubmissionOutcome submit_to_printer(const JobRecord& job, std::string content, const std::string& endpoint,
                                    std::shared_ptr<http::HttpSession> session, http::Timeout timeout) {
  if (!session) session = std::make_shared<http::HttpSession>();
  http::Request request;
  request.method = "POST";
  request.url = text::strip_trailing_slashes(endpoint) + "/print";
  request.params = submission_parameters(job);
  request.file = http::MultipartFile{"file", job.file_name, "application/pdf", std::move(content)};
  request.timeout = timeout;
  request.headers["Accept-Encoding"] = "identity";
  request.body_limit = http::BodyLimit{PRINTER_ANSWER_LIMIT, http::BodyLimit::Over::Cut};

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

JobOutcome execute_job(MarrowfenClient& client, const JobRecord& job,
                       const std::vector<discovery::Printer>& printers) {
  auto& log = logger();

  std::string content;
  try {
    content = client.download(job.download_url.get(), job.sha256);
  } catch (const std::exception& failure) {
    log.exception(failure, "Failed to download print job %s.", job.shown_id);
    return {"failed", failure.what(), false};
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
    outcome = submit_to_printer(job, std::move(content), chosen->endpoint, nullptr,
                                http::Timeout{SUBMIT_CONNECT_TIMEOUT, SUBMIT_READ_TIMEOUT, SUBMIT_TOTAL_TIMEOUT});
  } catch (const ValueError& failure) {
    fail_job_and_raise(client, job, failure);
  } catch (const std::bad_alloc&) {
    // Only this job is too large to handle; the agent goes on with the next.
    outcome = {"failed", JOB_TOO_LARGE_FOR_MEMORY};
  }
  return {outcome.status, outcome.detail, true};
}

}  // namespace marrowfen::client
