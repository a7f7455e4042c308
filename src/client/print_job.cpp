#include "client/print_job.h"

#include <cmath>
#include <cstdio>

#include "client/marrowfen_client.h"
#include "client/service_failure.h"
#include "marrowfen/version.h"
#include "platform/errors/errors.h"
#include "platform/http/http.h"
#include "platform/log/logging.h"
#include "platform/interrupt/interrupt.h"
#include "platform/text/text.h"

namespace marrowfen::client {

namespace {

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

std::optional<std::string> text_when_set(const Json& value) {
  return json::is_set(value) ? std::optional<std::string>(json::as_text(value)) : std::nullopt;
}

}  // namespace

std::string copies_parameter(const Json& job) {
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

const Json& job_printer(const Json& job) {
  const Json& printer = json::member(job, "printer");
  if (!printer.is_null() && !printer.is_object()) {
    throw ValueError("Print job printer is neither an object nor null: " + json::as_text(printer));
  }
  return printer;
}

PrintJob read_job(const Json& job) {
  std::optional<std::string> sha256;
  if (job.is_object() && job.contains("sha256")) {
    const Json& digest = job["sha256"];
    sha256 = digest.is_string() ? digest.get<std::string>() : std::string();
  }
  return PrintJob{
      json::as_text(json::member(job, "id")),
      read_member([&] { return json::as_text(json::required_member(job, "id")); }),
      read_member([&] { return json::as_text(json::required_member(job, "download_url")); }),
      std::move(sha256),
      text_when_set(json::member(job, "filename")),
      text_when_set(json::member(job, "copies")).value_or("1"),
      read_member([&] { return copies_parameter(job); }),
      text_when_set(json::member(job, "page_range")),
      read_member([&] { return text_when_set(json::member(job_printer(job), "external_key")).value_or(""); }),
      read_member([&] { return text_when_set(json::member(job_printer(job), "name")); }),
  };
}

std::optional<PrintJob> job_from_answer(const std::optional<Json>& answer) {
  if (!answer || !json::is_set(*answer)) return std::nullopt;
  if (!answer->is_object()) throw ValueError("Print job is not a JSON object: " + json::as_text(*answer));
  return read_job(*answer);
}

const char* job_status_text(JobStatus status) {
  switch (status) {
    case JobStatus::printing:
      return "printing";
    case JobStatus::succeeded:
      return "succeeded";
    case JobStatus::failed:
      return "failed";
    case JobStatus::unknown:
      return "unknown";
  }
  return "unknown";
}

void log_job_finished(const PrintJob& job, JobStatus status, const std::string& detail) {
  if (status == JobStatus::succeeded) {
    logger().info("Print job %s finished with status %s: %s", job.shown_id, job_status_text(status), detail);
  } else {
    logger().warning("Print job %s finished with status %s: %s", job.shown_id, job_status_text(status), detail);
  }
}

// A job's final status on its way to the service.
struct JobReports::Report {
  PrintJob job;
  JobStatus status;
  std::string detail;
  bool finished_line;   // "Print job ... finished ..." written once the service has it
  double kept_at = 0;   // when it first met an outage
};

JobReports::JobReports(std::shared_ptr<MarrowfenClient> client, std::shared_ptr<Clock> clock)
    : _client(std::move(client)), _clock(clock ? std::move(clock) : system_clock()) {}
JobReports::~JobReports() = default;

void JobReports::printing(const PrintJob& job, const std::string& printer_name) {
  _client->status(job.path_id.get(), job_status_text(JobStatus::printing), "Submitting to " + printer_name);
}

void JobReports::failed(const PrintJob& job, const std::string& detail) {
  _final({job, JobStatus::failed, detail, false});
}

void JobReports::outcome(const PrintJob& job, JobStatus status, const std::string& detail) {
  _final({job, status, detail, true});
}

void JobReports::_final(Report report) {
  const std::string& id = report.job.path_id.get();
  if (_on_final) _on_final(report.status, report.detail);
  try {
    _client->status(id, job_status_text(report.status), report.detail);
  } catch (const http::RequestFailure& failure) {
    // Only an outage keeps it: any other answer means the service heard the
    // report and decided (a 404: it knows no such job).
    if (classify_failure(failure) == ServiceFailure::outage) {
      logger().warning(
          "Could not report the outcome of print job %s to Marrowfen; it will be sent again when the connection "
          "is back.",
          report.job.shown_id);
      report.kept_at = _clock->now();
      _kept = std::make_unique<Report>(std::move(report));
    }
    throw;
  }
  if (report.finished_line) log_job_finished(report.job, report.status, report.detail);
}

void JobReports::failed_before_ending(const PrintJob& job, const std::string& detail) {
  try {
    _client->status(job.path_id.get(), job_status_text(JobStatus::failed), detail);
  } catch (const std::exception&) {
  }
}

void JobReports::stopped_before_answer(const PrintJob& job, const std::string& detail, double timeout) {
  clear_interrupt();
  try {
    _client->status(job.path_id.get(), job_status_text(JobStatus::unknown), detail, timeout);
    log_job_finished(job, JobStatus::unknown, detail);
  } catch (const Interrupted&) {
  } catch (const std::exception& failure) {
    logger().warning("Could not report print job %s as unknown: %s", job.shown_id, failure.what());
  }
  request_interrupt();
}

void JobReports::send_kept() {
  if (!_kept) return;
  const Report& report = *_kept;
  const std::string status = job_status_text(report.status);
  try {
    _client->status(report.job.path_id.get(), status, report.detail);
  } catch (const http::RequestFailure& failure) {
    switch (classify_failure(failure)) {
      case ServiceFailure::unauthorized:
        // Ends the run as it does for any call; the outcome is still owed.
        throw;
      case ServiceFailure::outage:
        // Kept for the next pass, which goes on meanwhile: one job's status
        // call that keeps failing must not hold up the others.
        if (_clock->now() - report.kept_at < KEPT_REPORT_MAX_AGE) {
          logger().debug("The outcome of print job %s (%s) is still not reported: %s", report.job.shown_id,
                         status, failure);
          return;
        }
        logger().warning(
            "Gave up reporting the outcome of print job %s (%s) to Marrowfen after %d hours of failed attempts: %s",
            report.job.shown_id, status, static_cast<int>(KEPT_REPORT_MAX_AGE / 3600), failure);
        break;
      default:
        logger().warning("Marrowfen did not take the outcome of print job %s (%s): %s. It will not be sent again.",
                         report.job.shown_id, status, failure);
        break;
    }
    _kept.reset();
    return;
  }
  if (report.finished_line) log_job_finished(report.job, report.status, report.detail);
  _kept.reset();
}

void JobReports::log_unreported() const {
  if (!_kept) return;
  logger().error("The outcome of print job %s (%s) could not be reported to Marrowfen.", _kept->job.shown_id,
                 job_status_text(_kept->status));
}

}  // namespace marrowfen::client
