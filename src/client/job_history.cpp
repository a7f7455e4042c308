#include "client/job_history.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

namespace marrowfen::client {

namespace {

// The printer key the job asks for; empty when it names none, or when its
// `printer` member cannot be read (then no printer is chosen either).
std::optional<std::string> requested_key(const PrintJob& job) {
  try {
    return job.printer_key.get();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::uint64_t JobHistory::add(JobEntry entry) {
  entry.number = ++_last_number;
  _entries.push_front(std::move(entry));
  while (_entries.size() > _limit) _entries.pop_back();
  return _last_number;
}

bool JobHistory::finish(std::uint64_t number, JobStatus status, std::string detail) {
  auto entry = std::find_if(_entries.begin(), _entries.end(), [&](const JobEntry& e) { return e.number == number; });
  if (entry == _entries.end() || entry->status != JobStatus::printing) return false;
  entry->status = status;
  entry->detail = std::move(detail);
  return true;
}

const JobEntry* JobHistory::find(std::uint64_t number) const {
  auto entry = std::find_if(_entries.begin(), _entries.end(), [&](const JobEntry& e) { return e.number == number; });
  return entry == _entries.end() ? nullptr : &*entry;
}

JobEntry received_job_entry(const PrintJob& job, const std::vector<discovery::Printer>& printers, double time) {
  JobEntry entry;
  entry.time = time;
  entry.job_id = job.shown_id;
  entry.file_name = job.shown_file_name();
  entry.copies = job.stated_copies;
  if (const std::optional<std::string> key = requested_key(job)) {
    if (key->empty()) {
      if (!printers.empty()) entry.printer = printers.front().name;
    } else {
      auto chosen = std::find_if(printers.begin(), printers.end(),
                                 [&](const discovery::Printer& printer) { return printer.external_key == *key; });
      if (chosen != printers.end()) entry.printer = chosen->name;
    }
  }
  return entry;
}

}  // namespace marrowfen::client
