#pragma once
// A print job as the agent holds it: the service's JSON read once, when
// `next_job` hands it out, into a typed record, and the status words it is
// reported with.

#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json.h"

namespace marrowfen::client {

// The printer a job names: its `printer` object's `external_key` (empty when
// it has none) and `name` (only when set).
struct JobPrinter {
  std::string external_key;
  std::optional<std::string> name;
};

// The members of a print job that the agent uses. A new member is one line
// here and one in read_job.
//
// A member that cannot be used is kept as none, with what it was, instead of
// failing the job at once: a job's faults surface on its road in a fixed
// order, where each member is first needed — a download failure first; a
// `printer` that is neither an object nor null after the download and before
// any status call; a `copies` that is no whole number after `printing` is
// reported; a job without `id` at its first status report, after that road's
// log line. The road checks each where it needs it (job_execution.cpp,
// MarrowfenClient::download).
struct PrintJob {
  std::string shown_id;                   // the id as written in log lines ("" when missing)
  std::optional<std::string> id;          // the id as sent in status calls; none when the job has none
  std::optional<std::string> download_url;  // none when missing
  // The digest the download is compared with: none when the job lacks the
  // member; a value that is no text becomes an empty text, which no digest matches.
  std::optional<std::string> sha256;
  std::optional<std::string> filename;    // only when set
  std::string stated_copies;              // `copies` as the job states it, "1" when empty
  std::optional<std::string> copies;      // the `copies` query value; none when it is no whole number
  std::optional<std::string> page_range;  // only when set
  JobPrinter printer;                     // what `printer` names (nothing when missing or null)
  // `printer` as text when it is neither an object nor null: such a job cannot be routed.
  std::optional<std::string> unroutable_printer;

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

enum class JobStatus { printing, succeeded, failed, unknown };
// The status word the service knows: "printing", "succeeded", "failed", "unknown".
const char* job_status_text(JobStatus status);
// The status that job_status_text names `text`; none for any other text.
std::optional<JobStatus> job_status_from_text(std::string_view text);

}  // namespace marrowfen::client
