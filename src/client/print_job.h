#pragma once
// A print job as the agent holds it: the service's JSON read once, when
// `next_job` hands it out, into a typed record; the status words it is reported
// with; and the one place that sends its status reports to the service.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/json/json.h"
#include "platform/sync/clock.h"

namespace marrowfen::client {

class MarrowfenClient;

// How long a final status that keeps meeting outages is kept and tried again:
// a day covers any outage of the service worth waiting out, and a status call
// that still fails after it (a job the service cannot take a status for) is
// given up with a warning.
inline constexpr double KEPT_REPORT_MAX_AGE = 24 * 60 * 60.0;

// A job member read when the job arrives. One that cannot be read keeps its
// failure, raised where the job first needs the member, so a job fails at the
// same step as if the member were read there.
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

// The members of a print job that the agent uses. A new member is one line
// here and one in read_job.
struct PrintJob {
  std::string shown_id;                  // the id as written in log lines ("" when missing)
  JobMember<std::string> path_id;        // the id as sent in status calls; KeyError("id") when missing
  JobMember<std::string> download_url;   // KeyError("download_url") when missing
  // The digest the download is compared with: none when the job lacks the
  // member; a value that is no text becomes an empty text, which no digest matches.
  std::optional<std::string> sha256;
  std::optional<std::string> filename;   // only when set
  std::string stated_copies;             // `copies` as the job states it, "1" when empty
  JobMember<std::string> copies;         // the `copies` query value; ValueError when not whole
  std::optional<std::string> page_range; // only when set
  JobMember<std::string> printer_key;    // "" when none; ValueError when `printer` is
                                         // neither an object nor null
  JobMember<std::optional<std::string>> printer_name;  // the `name` of the job's printer, when set

  // The file name given to the printer.
  std::string file_name() const { return filename.value_or("label.pdf"); }
  // The file name as the "Received print job" line shows it.
  std::string shown_file_name() const { return filename.value_or("unnamed file"); }
};

// Reads a job's members from its JSON object; never throws for what it holds.
PrintJob read_job(const Json& job);
// The job in an answer of `next_job`: none for no job or an empty or false
// value. Throws ValueError when the answer is anything but a JSON object.
std::optional<PrintJob> job_from_answer(const std::optional<Json>& answer);

// The `copies` query value: "1" when the job's copies is empty, a number
// truncated toward zero, or a decimal text (sign and blanks allowed) in plain
// decimal form. Throws ValueError for anything else.
std::string copies_parameter(const Json& job);
// The job's `printer` member (null when missing). Throws ValueError when it is
// neither an object nor null.
const Json& job_printer(const Json& job);

enum class JobStatus { printing, succeeded, failed, unknown };
// The status word the service knows: "printing", "succeeded", "failed", "unknown".
const char* job_status_text(JobStatus status);

// Logs "Print job %s finished with status %s: %s": INFO for `succeeded`,
// WARNING otherwise.
void log_job_finished(const PrintJob& job, JobStatus status, const std::string& detail);

// Every status report of a job goes through here, and so does the "Print job
// ... finished" line. A final status that meets an outage is kept and sent
// again by send_kept() at the start of later passes, so no outcome is dropped
// during an outage, while the passes go on. Used by the agent loop's thread
// only; the kept report's age is measured on `clock`.
class JobReports {
 public:
  JobReports(std::shared_ptr<MarrowfenClient> client, std::shared_ptr<Clock> clock);
  ~JobReports();
  JobReports(const JobReports&) = delete;
  JobReports& operator=(const JobReports&) = delete;

  // `printing` with "Submitting to {name}". Raises its request failures.
  void printing(const PrintJob& job, const std::string& printer_name);
  // A final status with no "finished" line (the download failed, no printer).
  // Raises its request failures; an outage keeps the report first.
  void failed(const PrintJob& job, const std::string& detail);
  // The printer's outcome, then the "finished" line once the service has it.
  // Raises its request failures; an outage keeps the report first.
  void outcome(const PrintJob& job, JobStatus status, const std::string& detail);
  // `failed` for a job that cannot be executed as it stands and ends the run:
  // one attempt, whose failures are ignored (no id, the service unreachable).
  void failed_before_ending(const PrintJob& job, const std::string& detail);
  // `unknown` for a job that an interrupt cut short while the printer had the
  // PDF: one attempt bounded by `timeout` seconds, with the interrupt set aside
  // meanwhile (a further Ctrl-C cuts it short); failures are logged, not raised.
  void stopped_before_answer(const PrintJob& job, const std::string& detail, double timeout);

  // Tries the kept report once, if there is one; never holds up the pass. An
  // outage (the service not reachable, 5xx or 429) keeps it for a later pass,
  // until it has been kept KEPT_REPORT_MAX_AGE: then it is given up with a
  // warning naming the job. A 401 is raised (it ends the run, as for any
  // call), the report still kept. Any other refusal drops it with a warning.
  void send_kept();
  // At the end of a run: an ERROR line naming a kept report that never went out.
  void log_unreported() const;

  // Told of each final status the moment it is known (`failed`, or the
  // printer's outcome), before it is reported; set before the first job.
  void set_on_final(std::function<void(JobStatus status, const std::string& detail)> on_final) {
    _on_final = std::move(on_final);
  }

 private:
  struct Report;
  void _final(Report report);

  std::shared_ptr<MarrowfenClient> _client;
  std::shared_ptr<Clock> _clock;
  std::unique_ptr<Report> _kept;
  std::function<void(JobStatus, const std::string&)> _on_final;
};

}  // namespace marrowfen::client
