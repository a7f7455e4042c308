#include "client/print_job.h"

#include <cmath>
#include <cstdio>

#include "platform/errors/errors.h"
#include "platform/text/text.h"

namespace marrowfen::client {

namespace {

std::optional<std::string> text_when_set(const Json& value) {
  return json::is_set(value) ? std::optional<std::string>(json::as_text(value)) : std::nullopt;
}

std::optional<std::string> copies_when_whole(const Json& job) {
  try {
    return copies_parameter(job);
  } catch (const ValueError&) {
    return std::nullopt;
  }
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

PrintJob read_job(const Json& job) {
  PrintJob read;
  const Json& id = json::member(job, "id");
  read.shown_id = json::as_text(id);
  if (job.is_object() && job.contains("id")) read.id = json::as_text(id);
  if (job.is_object() && job.contains("download_url")) read.download_url = json::as_text(job["download_url"]);
  if (job.is_object() && job.contains("sha256")) {
    const Json& digest = job["sha256"];
    read.sha256 = digest.is_string() ? digest.get<std::string>() : std::string();
  }
  read.filename = text_when_set(json::member(job, "filename"));
  read.stated_copies = text_when_set(json::member(job, "copies")).value_or("1");
  read.copies = copies_when_whole(job);
  read.page_range = text_when_set(json::member(job, "page_range"));
  const Json& printer = json::member(job, "printer");
  if (printer.is_object()) {
    read.printer.external_key = text_when_set(json::member(printer, "external_key")).value_or("");
    read.printer.name = text_when_set(json::member(printer, "name"));
  } else if (!printer.is_null()) {
    read.unroutable_printer = json::as_text(printer);
  }
  return read;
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

std::optional<JobStatus> job_status_from_text(std::string_view text) {
  for (JobStatus status : {JobStatus::printing, JobStatus::succeeded, JobStatus::failed, JobStatus::unknown}) {
    if (text == job_status_text(status)) return status;
  }
  return std::nullopt;
}

}  // namespace marrowfen::client
