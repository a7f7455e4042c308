/*
 * Keeps a bounded list of recent jobs in memory, newest at the front. received_job_entry() builds
 * an entry still `printing`, add() stores it and returns its number, and finish() and find() look
 * it up by that number.
 */
#include "client/job_history.h"

#include <algorithm>
#include <utility>

#include "client/job_execution.h"
#include "platform/errors/errors.h"

namespace marrowfen::client {

std::uint64_t JobHistory::add(JobEntry entry) {
  // The counter goes on rising through clear() too, so a number handed out earlier can't match a
  // newer entry.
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
  // The pointer outlives later push_front calls, but not the entry's removal by add() or clear().
  return entry == _entries.end() ? nullptr : &*entry;
}

JobEntry received_job_entry(const PrintJob& job, const std::vector<discovery::Printer>& printers, double time) {
  JobEntry entry;
  entry.time = time;
  entry.job_id = job.shown_id;
  entry.file_name = job.shown_file_name();
  entry.copies = job.stated_copies;
  try {
    if (const discovery::Printer* chosen = choose_printer(job, printers)) entry.printer = chosen->name;
  } catch (const ValueError&) {
    // Its `printer` cannot be read: its road chooses none either.
  }
  return entry;
}

}  // namespace marrowfen::client
