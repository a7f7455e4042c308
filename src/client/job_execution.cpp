/*
 * Takes one print job from its hand-out to its final status and reports that status to the
 * service. execute_job drives it: received() holds back a job that already reached a printer, then
 * come the download, the choice of printer, the `printing` report, the POST to the printer and the
 * final report. JobReports writes to the journal, when there is one, around the matching status
 * calls, so that a run that dies midway leaves a record for recover(). Final reports that fail in
 * an outage wait in `_kept` until send_kept() delivers them or gives up on them.
 */
#include "client/job_execution.h"

#include <algorithm>
#include <new>
#include <utility>

#include "client/service_failure.h"
#include "journal/job_journal.h"
#include "marrowfen/loggers.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"

namespace marrowfen::client {

namespace {

// The id a status call names; a job without one cannot be reported.
const std::string& status_id(const PrintJob& job) {
  if (!job.id) throw KeyError("id");
  return *job.id;
}

// A failure as the job's detail: an allocation failure says what it means.
std::string description_of(const std::exception& failure) {
  if (dynamic_cast<const std::bad_alloc*>(&failure)) return JOB_TOO_LARGE_FOR_MEMORY;
  return failure.what();
}

void log_job_finished(const PrintJob& job, JobStatus status, const std::string& detail) {
  if (status == JobStatus::succeeded) {
    log::program_logger().info("Print job %s finished with status %s: %s", job.shown_id, job_status_text(status),
                               detail);
  } else {
    log::program_logger().warning("Print job %s finished with status %s: %s", job.shown_id, job_status_text(status),
                                  detail);
  }
}

// Tells the service that a job which cannot be executed as it stands failed,
// then raises the failure again: it ends the run. Call from a handler.
[[noreturn]] void fail_job_and_raise(JobReports& reports, const PrintJob& job, const std::exception& failure) {
  // The bare `throw` below raises the exception being handled with its own type; outside a handler
  // it would terminate the program.
  reports.failed_before_ending(job, failure.what());
  throw;
}

}  // namespace

// The result points into `printers`, so it holds only as long as the caller's vector stays
// unchanged. With A and B listed, the key of B gives B, an empty key gives A, and a key not listed
// gives null, never a substitute printer.
const discovery::Printer* choose_printer(const PrintJob& job, const std::vector<discovery::Printer>& printers) {
  if (job.unroutable_printer) {
    throw ValueError("Print job printer is neither an object nor null: " + *job.unroutable_printer);
  }
  const std::string& requested_key = job.printer.external_key;
  if (requested_key.empty()) return printers.empty() ? nullptr : &printers.front();
  auto match = std::find_if(printers.begin(), printers.end(),
                            [&](const discovery::Printer& p) { return p.external_key == requested_key; });
  return match == printers.end() ? nullptr : &*match;
}

// --- The reporter -------------------------------------------------------------

namespace {

// Reads back the words that _final took from job_status_text, so the two must agree. A word not
// matched here becomes `unknown`, which claims neither success nor failure.
JobStatus recorded_status(const std::string& word) {
  if (word == "succeeded") return JobStatus::succeeded;
  if (word == "failed") return JobStatus::failed;
  return JobStatus::unknown;
}

// A job known from the journal only: its id, as the service named it.
PrintJob journal_job(const std::string& id) {
  PrintJob job;
  job.id = id;
  job.shown_id = id;
  return job;
}

}  // namespace

JobReports::JobReports(std::shared_ptr<MarrowfenClient> client, std::shared_ptr<Clock> clock,
                       std::shared_ptr<journal::JobJournal> journal)
    : _client(std::move(client)), _clock(clock ? std::move(clock) : system_clock()) {
  set_journal(std::move(journal));
}
JobReports::~JobReports() = default;

void JobReports::set_journal(std::shared_ptr<journal::JobJournal> journal) {
  // The background post works on the journal it was made with, so it goes before that journal is
  // replaced. `_posts` is set only while `_journal` is: printing() relies on this when it uses
  // `_journal` after checking `_posts` alone.
  _posts.reset();
  _journal = std::move(journal);
  if (_journal) _posts = std::make_unique<journal::BackgroundPost>(_journal);
}

void JobReports::recover() {
  if (!_journal) return;
  for (const journal::PendingOutcome& owed : _journal->recover()) {
    const JobStatus status = recorded_status(owed.status);
    log::program_logger().info("Reporting the outcome of print job %s from before this start to Marrowfen: %s (%s)",
                               owed.job_id, owed.status, owed.detail);
    // The front end hears of the outcome here, once; send_kept() does not tell it again. The
    // report itself is only queued, with the journal's time as `kept_at`, so the age limit goes on
    // counting across a restart.
    _tell_final(status, owed.detail);
    _kept.push_back({journal_job(owed.job_id), status, owed.detail, owed.posted, owed.time});
  }
}

bool JobReports::received(const PrintJob& job) {
  log::program_logger().info("Received print job %s: %s, %s copy/copies.", job.shown_id, job.shown_file_name(),
                             job.stated_copies);
  // A final status kept for this job is overtaken by what becomes of it now:
  // the service handed it out again, so it never had that one.
  if (job.id) std::erase_if(_kept, [&](const Report& kept) { return kept.job.id == job.id; });
  // Without a journal or an id nothing can be looked up, so the job counts as new.
  if (!_journal || !job.id) return true;
  const journal::JournalLookup known = _journal->lookup(*job.id);
  if (known.state == journal::JournalLookup::State::never_posted) {
    _journal->received(*job.id);
    return true;
  }
  // Handed out again after it reached a printer: the printer may have printed
  // it, so it never goes there again.
  Report report{job, JobStatus::unknown, journal::STOPPED_BEFORE_ANSWER, true};
  // The report starts out as `unknown`, which stands when the journal holds no outcome. A recorded
  // outcome replaces it: a job recorded as `failed` after its POST is reported `failed` again and
  // is not printed a second time.
  if (known.state == journal::JournalLookup::State::posted_with_outcome) {
    report.status = recorded_status(known.status);
    report.detail = known.detail;
    log::program_logger().info(
        "Print job %s reached %s before; it is not printed again, and its recorded outcome (%s) is reported.",
        job.shown_id, known.printer, known.status);
  } else {
    log::program_logger().info(
        "Print job %s reached %s before and the printer's answer never came; it is not printed again and is "
        "reported unknown.",
        job.shown_id, known.printer);
  }
  _final(std::move(report));
  return false;
}

void JobReports::printing(const PrintJob& job, const discovery::Printer& printer) {
  log::program_logger().info("Submitting print job %s to %s at %s.", job.shown_id, printer.name, printer.endpoint);
  // Throws for a job without an id, before the journal, the service or the printer hears of it;
  // such a job is therefore never submitted.
  const std::string& id = status_id(job);
  // The wait for the disk runs beside the request; both are over before the POST.
  if (_posts) _posts->start(id, printer.name, printer.endpoint);
  try {
    _client->status(id, job_status_text(JobStatus::printing), "Submitting to " + printer.name);
  } catch (...) {
    // No POST follows a failed `printing` report, so the journal's entry is taken back, once the
    // background write is over. Left in place, it would make received() treat the job as one that
    // had reached a printer, and it would never be printed.
    if (_posts) {
      _posts->wait();
      _journal->post_withdrawn(id);
    }
    throw;
  }
  if (_posts) {
    _posts->wait();
    _journal->printing_reported(id, printer.name);
  }
}

void JobReports::failed(const PrintJob& job, const std::string& detail) {
  _final({job, JobStatus::failed, detail, false});
}

void JobReports::outcome(const PrintJob& job, JobStatus status, const std::string& detail) {
  _final({job, status, detail, true});
}

void JobReports::_tell_final(JobStatus status, const std::string& detail) const {
  if (_on_final) _on_final(status, detail);
}

// Brings the journal in line with a failed final report. True only for an outage, which tells
// _final to keep the report for send_kept(); the other callers ignore the result, as their run is
// ending.
bool JobReports::_settle_failure(const std::string& id, const http::RequestFailure& failure) {
  switch (classify_failure(failure)) {
    case ServiceFailure::outage:
      if (_journal) _journal->outcome_kept(id);
      return true;
    case ServiceFailure::unauthorized:
      // The run ends; the journal keeps the outcome owed, for the next start.
      return false;
    default:
      // Any other answer means the service heard the report and decided (a
      // 404: it knows no such job).
      if (_journal) _journal->given_up(id);
      return false;
  }
}

void JobReports::_final(Report report) {
  const std::string& id = status_id(report.job);
  _tell_final(report.status, report.detail);
  const std::string status = job_status_text(report.status);
  // Written before the service is told, so that a process that ends during the call still owes the
  // outcome at its next start.
  if (_journal) _journal->outcome(id, status, report.detail);
  try {
    // `carry_on` lets this report through although a stop was requested: the outcome is already
    // settled and the service should still get it.
    _client->status(id, status, report.detail, SHORT_TIMEOUT, http::OnStop::carry_on);
  } catch (const http::RequestFailure& failure) {
    if (_settle_failure(id, failure)) {
      log::program_logger().warning(
          "Could not report the outcome of print job %s to Marrowfen; it will be sent again when the connection "
          "is back.",
          report.job.shown_id);
      report.kept_at = _clock->now();
      _kept.push_back(std::move(report));
    }
    // Raised even when the report was kept, so that the run sees the outage and waits it out;
    // nothing is lost by it, as send_kept() takes the report from there.
    throw;
  }
  if (_journal) _journal->taken(id);
  if (report.finished_line) log_job_finished(report.job, report.status, report.detail);
}

void JobReports::failed_before_ending(const PrintJob& job, const std::string& detail) {
  if (!job.id) return;   // nothing can report it
  const std::string status = job_status_text(JobStatus::failed);
  if (_journal) _journal->outcome(*job.id, status, detail);
  // Failures of this call are swallowed, because fail_job_and_raise must go on to raise the
  // failure that ends the run, not one from reporting it.
  try {
    _client->status(*job.id, status, detail);
    if (_journal) _journal->taken(*job.id);
  } catch (const http::RequestFailure& failure) {
    _settle_failure(*job.id, failure);
  } catch (const std::exception&) {
  } catch (const Stopped&) {
  }
}

void JobReports::stopped_before_answer(const PrintJob& job, const std::string& detail) {
  _tell_final(JobStatus::unknown, detail);
  const std::string status = job_status_text(JobStatus::unknown);
  if (_journal && job.id) _journal->outcome(*job.id, status, detail);
  try {
    _client->status(status_id(job), status, detail, STOPPED_REPORT_TIMEOUT, http::OnStop::carry_on);
    // The id is present here and in the handler's _settle_failure call: status_id has thrown
    // before the request when there is none, and a RequestFailure comes from the request itself.
    if (_journal) _journal->taken(*job.id);
    log_job_finished(job, JobStatus::unknown, detail);
  } catch (const std::exception& failure) {
    log::program_logger().warning("Could not report print job %s as unknown: %s", job.shown_id, failure.what());
    if (const auto* request_failure = dynamic_cast<const http::RequestFailure*>(&failure)) {
      _settle_failure(*job.id, *request_failure);
    }
  }
}

void JobReports::send_kept() {
  // With A, B and C kept, an outage of A that came as a status answer still lets B and C be tried,
  // while one without any answer returns at once and leaves all three. The iterator moves on
  // either by `++` or by what erase returns, never both.
  for (auto report = _kept.begin(); report != _kept.end();) {
    const std::string& id = status_id(report->job);
    const std::string status = job_status_text(report->status);
    try {
      _client->status(id, status, report->detail);
    } catch (const http::RequestFailure& failure) {
      switch (classify_failure(failure)) {
        case ServiceFailure::unauthorized:
          // Ends the run as it does for any call; the outcome is still owed.
          throw;
        case ServiceFailure::outage:
          // Kept for the next pass, which goes on meanwhile: one job's status
          // call that keeps failing must not hold up the others.
          if (_clock->now() - report->kept_at < KEPT_REPORT_MAX_AGE) {
            log::program_logger().debug("The outcome of print job %s (%s) is still not reported: %s",
                                        report->job.shown_id, status, failure);
            // A service that cannot be reached at all takes none of the
            // others either: they wait for the next pass.
            if (failure.kind() != http::FailureKind::StatusFailure) return;
            ++report;
            continue;
          }
          log::program_logger().warning(
              "Gave up reporting the outcome of print job %s (%s) to Marrowfen after %d hours of failed attempts: "
              "%s",
              report->job.shown_id, status, static_cast<int>(KEPT_REPORT_MAX_AGE / 3600), failure);
          break;
        default:
          log::program_logger().warning(
              "Marrowfen did not take the outcome of print job %s (%s): %s. It will not be sent again.",
              report->job.shown_id, status, failure);
          break;
      }
      // Reached both when the report grew too old and when the service refused it. Without this
      // the journal would bring the same outcome back at the next start.
      if (_journal) _journal->given_up(id);
      report = _kept.erase(report);
      continue;
    }
    if (_journal) _journal->taken(id);
    if (report->finished_line) log_job_finished(report->job, report->status, report->detail);
    report = _kept.erase(report);
  }
}

void JobReports::log_unreported() const {
  // Decides how serious the loss is: an outcome on disk is sent after the next start, hence a
  // warning; one held in memory goes with the process, hence an error.
  const bool kept_on_disk = _journal && _journal->health().on_disk;
  for (const Report& report : _kept) {
    if (kept_on_disk) {
      log::program_logger().warning(
          "The outcome of print job %s (%s) could not be reported to Marrowfen; the job journal keeps it for the "
          "next start.",
          report.job.shown_id, job_status_text(report.status));
    } else {
      log::program_logger().error("The outcome of print job %s (%s) could not be reported to Marrowfen.",
                                  report.job.shown_id, job_status_text(report.status));
    }
  }
}

// --- The submission -------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> submission_parameters(const PrintJob& job) {
  // Throws before any request is made, so a job with unreadable copies never reaches the printer;
  // execute_job reports it failed and ends the run.
  if (!job.copies) throw ValueError("Print job copies is not a whole number: " + job.stated_copies);
  std::vector<std::pair<std::string, std::string>> params;
  params.emplace_back("copies", *job.copies);
  if (job.page_range) params.emplace_back("page_range", *job.page_range);
  if (job.printer.name) params.emplace_back("printer_name", *job.printer.name);
  return params;
}

SubmissionOutcome submit_to_printer(const PrintJob& job, std::string content, const std::string& endpoint,
                                    std::shared_ptr<http::HttpSession> session, http::Timeout timeout,
                                    const StopToken& stop, std::optional<http::PeerRule> peers) {
  // JOB_BOUND counts on a submission having a total limit, so a timeout given without one gets the
  // default.
  if (!timeout.total) timeout.total = SUBMIT_TOTAL_TIMEOUT;
  http::Request request;
  request.method = "POST";
  request.url = discovery::print_url(endpoint);
  request.params = submission_parameters(job);
  request.headers["Accept-Encoding"] = "identity";
  request.body_limit = http::BodyLimit{PRINTER_ANSWER_LIMIT, http::BodyLimit::Over::Cut};
  request.file = http::MultipartFile{"file", job.file_name(), "application/pdf", std::move(content)};
  request.timeout = timeout;
  request.peer_rule = std::move(peers);
  // `stop` is tied only to a session made here; one passed in keeps whatever stop its owner gave
  // it.
  if (!session) {
    session = std::make_shared<http::HttpSession>();
    session->set_stop(stop);
  }

  try {
    http::Response response = session->request(request);
    response.raise_for_status();
    return {JobStatus::succeeded, text::first_characters(response.text(), SUCCEEDED_DETAIL_LIMIT)};
  } catch (const http::RequestFailure& failure) {
    // The request went out but no answer came in time, so the job may have been printed, and
    // `failed` would invite a second print. The other request failures, an error status from
    // raise_for_status included, count as `failed`.
    if (failure.kind() == http::FailureKind::ResponseTimedOut) {
      return {JobStatus::unknown, std::string("Printer response timed out after submission: ") + failure.what()};
    }
    return {JobStatus::failed, failure.what()};
  }
}

// --- The road -------------------------------------------------------------------

void execute_job(MarrowfenClient& client, JobReports& reports, const PrintJob& job,
                 const std::vector<discovery::Printer>& printers, const StopToken& stop,
                 http::Timeout printer_timeout) {
  // False means the job reached a printer before and its outcome has been reported already, so
  // there is nothing to download.
  if (!reports.received(job)) return;

  std::string content;
  try {
    content = client.download(job);
  } catch (const std::exception& failure) {
    log::program_logger().exception(failure, "Failed to download print job %s.", job.shown_id);
    // A failed download fails this job only, and the run goes on. The report can itself throw,
    // though, when the service cannot be reached.
    reports.failed(job, description_of(failure));
    return;
  }

  const discovery::Printer* chosen = nullptr;
  try {
    chosen = choose_printer(job, printers);
  } catch (const ValueError& failure) {
    fail_job_and_raise(reports, job, failure);
  }
  if (!chosen) {
    log::program_logger().error("Print job %s failed: the selected local printer is unavailable.", job.shown_id);
    reports.failed(job, PRINTER_UNAVAILABLE);
    return;
  }

  // Must come before the POST: it leaves the journal entry that stops a second print after a
  // crash. When it throws, nothing is submitted.
  reports.printing(job, *chosen);

  SubmissionOutcome outcome;
  try {
    outcome = submit_to_printer(job, std::move(content), chosen->endpoint, nullptr, printer_timeout, stop,
                                http::PeerRule{chosen->source_address});
  } catch (const Stopped&) {
    // The printer may already hold the PDF, so the job is reported `unknown` before the stop is
    // passed on to end the run.
    reports.stopped_before_answer(job, STOPPED_BEFORE_PRINTER_ANSWERED);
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
