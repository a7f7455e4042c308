#pragma once
// The recent jobs as a front end shows them: the last few, newest first, each
// with when it began, its file, printer and copies, and its status, `printing`
// until its final status comes; the test labels printed from this computer
// among them, marked as such.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "client/print_job.h"
#include "discovery/printer.h"

namespace marrowfen::client {

inline constexpr std::size_t RECENT_JOBS_LIMIT = 50;

struct JobEntry {
  std::uint64_t number = 0;  // the history's own, from 1 up
  double time = 0;           // when it began, wall-clock seconds
  std::string job_id;        // the service's id as the log shows it; empty for a test label
  std::string file_name;     // as the log shows it
  std::string printer;       // the printer's name; empty when none could be chosen
  std::string copies;        // as the job states them
  bool test_label = false;
  JobStatus status = JobStatus::printing;
  std::string detail;        // the final status's detail

  bool operator==(const JobEntry&) const = default;
};

// Used on one thread.
class JobHistory {
 public:
  explicit JobHistory(std::size_t limit = RECENT_JOBS_LIMIT) : _limit(limit) {}

  // Adds `entry` as the newest and numbers it; the oldest goes once more than
  // the limit are held. Its number.
  std::uint64_t add(JobEntry entry);
  // Gives the entry numbered `number` its final status; false when it has
  // gone, or has one already.
  bool finish(std::uint64_t number, JobStatus status, std::string detail);
  // Newest first.
  const std::deque<JobEntry>& entries() const { return _entries; }
  // None when gone.
  const JobEntry* find(std::uint64_t number) const;
  void clear() { _entries.clear(); }

 private:
  std::size_t _limit;
  std::uint64_t _last_number = 0;
  std::deque<JobEntry> _entries;
};

// A job the agent received at `time`, `printing` on the printer its road
// chooses among `printers` (choose_printer): the one of the key the job names,
// without a key the first, or none.
JobEntry received_job_entry(const PrintJob& job, const std::vector<discovery::Printer>& printers, double time);

}  // namespace marrowfen::client
