#pragma once
// The job journal: for each print job, the steps that cannot be taken back,
// kept on disk per enrolled agent so that a stop, a crash or a reboot loses no
// outcome and never lets a job reach a printer twice.
//
// What it promises. A job recorded as about to be posted is never posted
// again by an agent that reads this journal: a job handed out again is
// answered with its recorded outcome, or `unknown` when the printer never
// answered. Every outcome recorded and not yet taken by the service is
// handed back at the next start. What it cannot promise: a printer that
// prints a PDF and then fails to answer leaves the job `unknown`; it is never
// tried again.
//
// How the agent's road uses it, on the agent's thread (BackgroundPost's
// thread makes one record, below):
//   - Start of a run, before the first `next_job`: recover(). Each outcome it
//     returns becomes a kept report of the reporter, the 24-hour rule counted
//     from the outcome's time in the journal, and goes out before the run asks
//     for a job. Posted jobs whose printer never answered come back as
//     `unknown` with STOPPED_BEFORE_ANSWER.
//   - A job handed out: lookup(id) first. A job posted before is not posted
//     again: its recorded outcome, or `unknown` with STOPPED_BEFORE_ANSWER, is
//     reported as its final status, with an INFO line saying that it reached
//     a printer before; no `printing` is reported. Otherwise received(id), and
//     the job goes its usual way (also one handed out again that never
//     reached a printer: the agent stopped before the post, or `printing` was
//     refused).
//   - Before the POST to the printer: about_to_post(id, printer, endpoint),
//     which returns once the record is on the disk: the only wait for the
//     disk on a job's road. The road has BackgroundPost make it while the
//     `printing` report is under way, and waits for both before the POST;
//     when `printing` fails, post_withdrawn(id). After `printing` returned:
//     printing_reported(id, printer).
//   - The printer's outcome, or a final `failed` known before any post (a
//     download that failed, no printer): outcome(id, status, detail), before
//     the status call.
//   - The final status call: answered, taken(id); met an outage and kept,
//     outcome_kept(id) (makes the outcome itself durable: a second wait, on
//     that path only); given up after 24 hours or refused, given_up(id).
//   - Sign-out and removing the service, once the agent has stopped and its
//     kept reports were tried a last time: discard() (or discard_job_journal()
//     from another process), which removes the file.
//   - `status`: read_job_journal() from another process (it tolerates a write
//     in progress), pending_outcomes() and health() in the agent's process.
//
// Why those records and no more must wait for the disk: a lost `posting`
// record would let a job print twice, so it is flushed before the POST. A lost
// `outcome` turns into `unknown` at the next start, never into a second
// print; it reaches the disk with the next job's flush, at once when its
// report is kept, and a process that is killed loses nothing the system
// already holds, only a power cut does. A lost `received`, `printing` or
// `taken` costs at most a status sent once more.
//
// Faults of the journal never stop printing: a directory or file that cannot
// be written, a full disk, a failed flush log one WARNING and the journal
// goes on in memory (health() says so); a minute later, at its next record,
// it tries to write the whole journal anew and, when that works, is on disk
// again. A journal that cannot be read is moved aside with one WARNING (the
// records in it that pass their check are kept); a torn last line is ignored.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "journal/journal_medium.h"
#include "journal/journal_records.h"
#include "platform/sync/clock.h"

namespace marrowfen::journal {

// The detail of a job that was posted and whose printer never answered
// before the agent stopped.
inline constexpr const char* STOPPED_BEFORE_ANSWER =
    "The agent stopped before the printer answered; the label may have printed.";

// What the journal keeps, and its size on disk.
struct JournalBounds {
  // A job whose latest record is older than this is dropped.
  double max_age = 7 * 24 * 3600.0;
  // Beyond this many jobs the oldest are dropped, except a job whose outcome
  // the service has not taken yet (or that a printer may be printing), for
  // `pending_keep` after its time.
  std::size_t max_jobs = 1000;
  double pending_keep = 24 * 3600.0;
  // A rewritten journal holds at most this many bytes: beyond them the oldest
  // jobs are dropped whatever their state (an untaken outcome with a WARNING).
  std::uintmax_t max_bytes = std::uintmax_t{4} << 20;
  // The journal is rewritten when it has grown past twice its size after the
  // last rewrite, and at least past this; and at every start.
  std::uintmax_t rewrite_above = std::uintmax_t{256} << 10;
  // A journal file larger than this is not read but moved aside.
  std::uintmax_t max_read = std::uintmax_t{64} << 20;
  // While in memory only: how often writing it anew is tried.
  double retry_interval = 60.0;
};

// Text fields are cut to these lengths (characters; an id is not cut: a job
// whose id is longer than MAX_JOB_ID_BYTES is not recorded at all).
inline constexpr std::size_t MAX_JOB_ID_BYTES = 256;
inline constexpr std::size_t MAX_PRINTER_CHARACTERS = 128;
inline constexpr std::size_t MAX_ENDPOINT_CHARACTERS = 256;
inline constexpr std::size_t MAX_DETAIL_CHARACTERS = 1000;

// An outcome that the service has not taken.
struct PendingOutcome {
  std::string job_id;
  std::string status;   // "succeeded", "failed" or "unknown"
  std::string detail;
  double time = 0;      // when it was known (for a printer that never answered, when the job was posted)
  bool posted = false;  // whether the job reached a printer
  bool operator==(const PendingOutcome&) const = default;
};

// What the journal knows of a job handed out.
struct JournalLookup {
  enum class State {
    never_posted,            // not known, or known and never posted: print it as usual
    posted_with_outcome,     // posted; `status` and `detail` are the printer's outcome
    posted_without_outcome,  // posted; the printer's answer never came (or has not come yet)
  };
  State state = State::never_posted;
  std::string printer;      // where it was posted
  std::string endpoint;
  double posted_at = 0;
  std::string status;
  std::string detail;
};

// Whether the journal is kept on disk.
struct JournalHealth {
  bool on_disk = false;
  std::string problem;   // why not, when not
  std::string path;      // the journal's name
};

class JobJournal {
 public:
  // Opens the journal of `agent_key` ("{server_url}|{agent_id}") in
  // `directory`, or starts one: reads what is there, drops what the bounds
  // drop and writes it anew. Never throws for what it finds on disk or for a
  // directory that cannot be written (it goes on in memory and says so).
  static std::shared_ptr<JobJournal> open(const std::filesystem::path& directory, const std::string& agent_key,
                                          std::shared_ptr<Clock> clock = system_clock(), JournalBounds bounds = {});
  // The same over a medium of the caller's own.
  static std::shared_ptr<JobJournal> open(std::unique_ptr<JournalMedium> medium, const std::string& agent_key,
                                          std::shared_ptr<Clock> clock = system_clock(), JournalBounds bounds = {});

  ~JobJournal();
  JobJournal(const JobJournal&) = delete;
  JobJournal& operator=(const JobJournal&) = delete;

  // The steps of a job's road, each recorded with the clock's time. None
  // throws, but outcome() for a status other than "succeeded", "failed" or
  // "unknown" (ValueError).
  void received(const std::string& job_id);
  void printing_reported(const std::string& job_id, const std::string& printer);
  // Returns once the record is on the disk (or the journal is in memory only).
  void about_to_post(const std::string& job_id, const std::string& printer, const std::string& endpoint);
  // The post recorded by about_to_post did not happen after all (`printing`
  // was refused): the job is again one that never reached a printer. Does not
  // wait for the disk: lost, it leaves the job `unknown`, never printed twice.
  void post_withdrawn(const std::string& job_id);
  void outcome(const std::string& job_id, const std::string& status, const std::string& detail);
  // The outcome's report met an outage and is kept: the outcome is made durable.
  void outcome_kept(const std::string& job_id);
  void taken(const std::string& job_id);
  void given_up(const std::string& job_id);

  // At the start of a run: every outcome the service has not taken, oldest
  // first. A job posted whose printer never answered is recorded as `unknown`
  // with STOPPED_BEFORE_ANSWER (at the time it was posted) and returned so.
  std::vector<PendingOutcome> recover();
  JournalLookup lookup(const std::string& job_id) const;
  // The outcomes the service has not taken, oldest first; from any thread.
  std::vector<PendingOutcome> pending_outcomes() const;
  JournalHealth health() const;

  // Removes the journal from the disk; it records nothing more. Returns the
  // outcomes the service had not taken, which are now given up.
  std::vector<PendingOutcome> discard();

  struct Passkey;
  JobJournal(const Passkey&, std::unique_ptr<JournalMedium> medium, std::string agent_key,
             std::shared_ptr<Clock> clock, JournalBounds bounds);

 private:
  enum class Mode { on_disk, in_memory, held_elsewhere, discarded };

  void _record(Json record, bool durable, bool may_rewrite = false);
  bool _recordable(const std::string& job_id) const;
  // Reads what the medium holds into the table and writes all anew.
  void _attach();
  // Drops what the age and the count leave out.
  void _apply_bounds(double now);
  void _rewrite();
  void _fall_back(const std::string& problem);
  std::vector<PendingOutcome> _pending() const;

  mutable std::mutex _mutex;
  std::unique_ptr<JournalMedium> _medium;
  const std::string _agent_key;
  const std::string _name;
  std::shared_ptr<Clock> _clock;
  const JournalBounds _bounds;
  JobTable _jobs;
  Mode _mode = Mode::in_memory;
  std::string _problem;
  bool _claimed = false;
  bool _unsynced = false;          // appended since the last flush
  double _retry_at = 0;
  std::uintmax_t _rewritten_size = 0;
  std::optional<std::string> _in_flight;   // the job at a printer now
};

// A journal as another process sees it (`status`): read only, a write in
// progress ignored, a damaged journal read as far as it can be.
struct JournalReport {
  bool exists = false;
  std::string problem;                       // why it could not be read in full, when it could not
  std::size_t jobs = 0;
  std::vector<PendingOutcome> pending;       // outcomes the service has not taken
  std::vector<std::string> at_printer;       // jobs posted whose printer's answer is not recorded
};
JournalReport read_job_journal(const std::filesystem::path& directory, const std::string& agent_key);

// Removes the journal of `agent_key` in `directory` from another process (the
// agent stopped): returns the outcomes that were still pending. Throws
// std::runtime_error while an agent holds the journal, and filesystem errors.
std::vector<PendingOutcome> discard_job_journal(const std::filesystem::path& directory,
                                                const std::string& agent_key);

}  // namespace marrowfen::journal
