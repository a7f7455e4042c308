#include "client/job_execution.h"

#include <algorithm>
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

// A failure as the job's detail: an allocation failure says what it means.
std::string description_of(const std::exception& failure) {
  if (dynamic_cast<const std::bad_alloc*>(&failure)) return JOB_TOO_LARGE_FOR_MEMORY;
  return failure.what();
}

// Tells the service that a job which cannot be executed as it stands failed,
// then raises the failure again: it ends the run. Call from a handler.
[[noreturn]] void fail_job_and_raise(JobReports& reports, const PrintJob& job, const std::exception& failure) {
  reports.failed_before_ending(job, failure.what());
  throw;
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

std::vector<std::pair<std::string, std::string>> submission_parameters(const PrintJob& job) {
  std::vector<std::pair<std::string, std::string>> params;
  params.emplace_back("copies", job.copies.get());
  if (job.page_range) params.emplace_back("page_range", *job.page_range);
  if (const auto& name = job.printer_name.get()) params.emplace_back("printer_name", *name);
  return params;
}

SubmissionOutcome submit_to_printer(const PrintJob& job, std::string content, const std::string& endpoint,
                                    std::shared_ptr<http::HttpSession> session, http::Timeout timeout,
                                    std::optional<http::PeerRule> peers) {
  if (!timeout.total) timeout.total = SUBMIT_TOTAL_TIMEOUT;
  http::Request request;
  request.method = "POST";
  request.url = text::strip_trailing_slashes(endpoint) + "/print";
  request.params = submission_parameters(job);
  request.headers["Accept-Encoding"] = "identity";
  request.body_limit = http::BodyLimit{PRINTER_ANSWER_LIMIT, http::BodyLimit::Over::Cut};
  request.file = http::MultipartFile{"file", job.file_name(), "application/pdf", std::move(content)};
  request.timeout = timeout;
  request.peer_rule = std::move(peers);
  if (!session) session = std::make_shared<http::HttpSession>();

  try {
    http::Response response = session->request(request);
    response.raise_for_status();
    return {JobStatus::succeeded, text::first_characters(response.text(), SUCCEEDED_DETAIL_LIMIT)};
  } catch (const http::RequestFailure& failure) {
    if (failure.kind() == http::FailureKind::ResponseTimedOut) {
      return {JobStatus::unknown, std::string("Printer response timed out after submission: ") + failure.what()};
    }
    return {JobStatus::failed, failure.what()};
  }
}

void execute_job(MarrowfenClient& client, JobReports& reports, const PrintJob& job,
                 const std::vector<discovery::Printer>& printers, http::Timeout printer_timeout) {
  auto& log = logger();

  std::string content;
  try {
    content = client.download(job);
  } catch (const std::exception& failure) {
    log.exception(failure, "Failed to download print job %s.", job.shown_id);
    reports.failed(job, description_of(failure));
    return;
  }

  const discovery::Printer* chosen = nullptr;
  try {
    chosen = choose_printer(job.printer_key.get(), printers);
  } catch (const ValueError& failure) {
    fail_job_and_raise(reports, job, failure);
  }
  if (!chosen) {
    log.error("Print job %s failed: the selected local printer is unavailable.", job.shown_id);
    reports.failed(job, PRINTER_UNAVAILABLE);
    return;
  }

  log.info("Submitting print job %s to %s at %s.", job.shown_id, chosen->name, chosen->endpoint);
  reports.printing(job, chosen->name);

  SubmissionOutcome outcome;
  try {
    outcome = submit_to_printer(job, std::move(content), chosen->endpoint, nullptr, printer_timeout,
                                http::PeerRule{chosen->source_address});
  } catch (const Interrupted&) {
    reports.stopped_before_answer(job, STOPPED_BEFORE_PRINTER_ANSWERED, STOPPED_REPORT_TIMEOUT);
    throw;
  } catch (const ValueError& failure) {
    // The job cannot be submitted as it stands (its copies is no whole number).
    fail_job_and_raise(reports, job, failure);
  } catch (const std::bad_alloc&) {
    // Only this job is too large to handle; the agent goes on with the next.
    outcome = {JobStatus::failed, JOB_TOO_LARGE_FOR_MEMORY};
  }
  reports.outcome(job, outcome.status, outcome.detail);
}

}  // namespace marrowfen::client
