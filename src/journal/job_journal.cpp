/*
 * Keeps the steps of each print job in memory and, where it can, in a file, so that a restarted
 * agent knows which jobs may have reached a printer. Each public step builds a record and passes
 * it to _record, which applies it to _jobs first and then appends it to the medium. Any failure of
 * the medium leads to _fall_back, and a later record tries _attach again, which merges the file
 * with memory and writes it anew. _mutex guards all of this: public methods take it, and the
 * private ones expect it to be held. The two free functions at the end work on a journal without a
 * JobJournal.
 */
#include "journal/job_journal.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "marrowfen/loggers.h"
#include "platform/text/text.h"

namespace marrowfen::journal {

namespace {

namespace fs = std::filesystem;

Json step(const char* kind, const std::string& job_id, double time) {
  Json record = Json::object();
  record["kind"] = kind;
  record["job"] = job_id;
  record["time"] = time;
  return record;
}

// A job that a printer may hold, or whose outcome the service still owes
// itself: kept beyond the count for `pending_keep` after its time.
bool awaits_service(const JobEntry& entry, double now, double pending_keep) {
  // Strictly less: a job whose age is exactly pending_keep has lost its protection.
  if (entry.outcome_pending()) return now - entry.outcome_time < pending_keep;
  if (entry.posted && !entry.status) return now - *entry.posted < pending_keep;
  return false;
}

// A job without a status is reported as "unknown", dated by its post, because nobody can tell
// whether the printer took it. Callers pass jobs that have a pending outcome or were posted
// without one.
PendingOutcome pending_of(const JobEntry& entry) {
  if (entry.status) return {entry.job_id, *entry.status, entry.detail, entry.outcome_time, entry.posted.has_value()};
  return {entry.job_id, "unknown", STOPPED_BEFORE_ANSWER, entry.posted.value_or(entry.last_time), true};
}

// Whole mebibytes are shortened, anything else is given exactly: 8388608 becomes "8 MiB", 1500000
// becomes "1500000 bytes".
std::string size_text(std::uintmax_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

// Defined only here: make_shared can call the constructor, but code elsewhere cannot create the
// argument it asks for.
struct JobJournal::Passkey {};

std::shared_ptr<JobJournal> JobJournal::open(const fs::path& directory, const std::string& agent_key,
                                             std::shared_ptr<Clock> clock, JournalBounds bounds) {
  return open(file_medium(directory, agent_key), agent_key, std::move(clock), bounds);
}

// A medium that fails or is in use does not make this throw: _attach settles for memory only, and
// the caller still gets a working journal. A null clock is replaced by the system clock.
std::shared_ptr<JobJournal> JobJournal::open(std::unique_ptr<JournalMedium> medium, const std::string& agent_key,
                                             std::shared_ptr<Clock> clock, JournalBounds bounds) {
  auto journal = std::make_shared<JobJournal>(Passkey{}, std::move(medium), agent_key,
                                              clock ? std::move(clock) : system_clock(), bounds);
  std::lock_guard lock(journal->_mutex);
  journal->_attach();
  return journal;
}

// _name is read from _medium, as the parameter has been moved from; _medium must therefore be
// declared before _name.
JobJournal::JobJournal(const Passkey&, std::unique_ptr<JournalMedium> medium, std::string agent_key,
                       std::shared_ptr<Clock> clock, JournalBounds bounds)
    : _medium(std::move(medium)),
      _agent_key(std::move(agent_key)),
      _name(_medium->name()),
      _clock(std::move(clock)),
      _bounds(bounds) {}

JobJournal::~JobJournal() = default;

bool JobJournal::_recordable(const std::string& job_id) const {
  return !job_id.empty() && job_id.size() <= MAX_JOB_ID_BYTES && _mode != Mode::discarded;
}

void JobJournal::received(const std::string& job_id) {
  std::lock_guard lock(_mutex);
  // Tested ahead of _recordable so that an overlong id is warned about once, on receipt. The later
  // steps of that job are then dropped silently.
  if (job_id.size() > MAX_JOB_ID_BYTES) {
    log::program_logger().warning(
        "Print job %s has an id longer than %d bytes, which the job journal does not keep: if the agent stops "
        "while it prints, it may be printed again.",
        text::first_characters(job_id, 64) + "...", MAX_JOB_ID_BYTES);
    return;
  }
  if (!_recordable(job_id)) return;
  // The arrival of a job ends the flight of the one before. If that one has no outcome, recover
  // and _pending count it as unanswered from now on.
  _in_flight.reset();
  _record(step("received", job_id, _clock->now()), false);
}

void JobJournal::printing_reported(const std::string& job_id, const std::string& printer) {
  std::lock_guard lock(_mutex);
  if (!_recordable(job_id)) return;
  Json record = step("printing", job_id, _clock->now());
  record["printer"] = text::first_characters(printer, MAX_PRINTER_CHARACTERS);
  _record(std::move(record), false);
}

void JobJournal::about_to_post(const std::string& job_id, const std::string& printer, const std::string& endpoint) {
  std::lock_guard lock(_mutex);
  if (!_recordable(job_id)) return;
  Json record = step("posting", job_id, _clock->now());
  record["printer"] = text::first_characters(printer, MAX_PRINTER_CHARACTERS);
  record["endpoint"] = text::first_characters(endpoint, MAX_ENDPOINT_CHARACTERS);
  // Set before _record, which may come to a rewrite through _attach: the bounds spare the job in
  // flight, and only this mark tells them which it is.
  _in_flight = job_id;
  // Durable: while the journal is on disk, the record is synced before this returns. A crash after
  // the post then still finds it.
  _record(std::move(record), true);
}

void JobJournal::post_withdrawn(const std::string& job_id) {
  std::lock_guard lock(_mutex);
  if (!_recordable(job_id)) return;
  if (_in_flight == job_id) _in_flight.reset();
  _record(step("withdrawn", job_id, _clock->now()), false);
}

void JobJournal::outcome(const std::string& job_id, const std::string& status, const std::string& detail) {
  std::lock_guard lock(_mutex);
  if (!_recordable(job_id)) return;
  if (_in_flight == job_id) _in_flight.reset();
  Json record = step("outcome", job_id, _clock->now());
  record["status"] = status;
  record["detail"] = text::first_characters(detail, MAX_DETAIL_CHARACTERS);
  // Appended without a sync of its own; outcome_kept makes it durable when that is needed.
  _record(std::move(record), false, true);
}

void JobJournal::outcome_kept(const std::string& job_id) {
  std::lock_guard lock(_mutex);
  // One sync covers everything appended so far, so there is nothing to do if an earlier one has
  // already included this job's outcome. In memory there is nothing to sync.
  if (!_recordable(job_id) || _mode != Mode::on_disk || !_unsynced) return;
  try {
    _medium->sync();
    _unsynced = false;
  } catch (const std::exception& failure) {
    _fall_back(failure.what());
  }
}

void JobJournal::taken(const std::string& job_id) {
  std::lock_guard lock(_mutex);
  if (!_recordable(job_id)) return;
  _record(step("taken", job_id, _clock->now()), false, true);
}

void JobJournal::given_up(const std::string& job_id) {
  std::lock_guard lock(_mutex);
  if (!_recordable(job_id)) return;
  _record(step("given_up", job_id, _clock->now()), false, true);
}

std::vector<PendingOutcome> JobJournal::recover() {
  std::lock_guard lock(_mutex);
  // Collected first, with copies of the ids, because _record changes _jobs and may even drop
  // entries, which must not happen while they are being walked.
  std::vector<std::pair<std::string, double>> unanswered;
  for (const JobEntry& entry : _jobs.entries()) {
    if (entry.posted && !entry.status && entry.job_id != _in_flight) unanswered.emplace_back(entry.job_id, *entry.posted);
  }
  for (const auto& [job_id, posted] : unanswered) {
    // Stamped with the time of the post, so that a later start finds the
    // same age whether or not this record reached the disk.
    Json record = step("outcome", job_id, posted);
    record["status"] = "unknown";
    record["detail"] = STOPPED_BEFORE_ANSWER;
    _record(std::move(record), false);
  }
  return _pending();
}

JournalLookup JobJournal::lookup(const std::string& job_id) const {
  std::lock_guard lock(_mutex);
  JournalLookup answer;
  const JobEntry* entry = _jobs.find(job_id);
  // A job that was received but never posted gets the same default answer as an unknown one.
  if (!entry || !entry->posted) return answer;
  answer.printer = entry->printer;
  answer.endpoint = entry->endpoint;
  answer.posted_at = *entry->posted;
  if (entry->status) {
    answer.state = JournalLookup::State::posted_with_outcome;
    answer.status = *entry->status;
    answer.detail = entry->detail;
  } else {
    answer.state = JournalLookup::State::posted_without_outcome;
  }
  return answer;
}

std::vector<PendingOutcome> JobJournal::pending_outcomes() const {
  std::lock_guard lock(_mutex);
  return _pending();
}

std::vector<PendingOutcome> JobJournal::_pending() const {
  std::vector<PendingOutcome> pending;
  for (const JobEntry& entry : _jobs.entries()) {
    // The job in flight is left out: its answer may still come, so it is not unanswered yet.
    const bool unanswered = entry.posted && !entry.status && entry.job_id != _in_flight;
    if (entry.outcome_pending() || unanswered) pending.push_back(pending_of(entry));
  }
  return pending;
}

JournalHealth JobJournal::health() const {
  std::lock_guard lock(_mutex);
  return {_mode == Mode::on_disk, _problem, _name};
}

std::vector<PendingOutcome> JobJournal::discard() {
  std::lock_guard lock(_mutex);
  // Taken before _jobs is cleared, since the caller's list is all that remains of these outcomes.
  std::vector<PendingOutcome> pending = _pending();
  if (_mode == Mode::discarded) return pending;
  // Without the claim the file may be another process's, so it stays. If removal fails, the
  // journal still counts as discarded and takes no more records.
  if (_claimed) {
    try {
      _medium->remove();
    } catch (const std::exception& failure) {
      log::program_logger().warning("The job journal %s could not be removed: %s", _name, failure.what());
    }
  }
  _mode = Mode::discarded;
  _problem = "discarded";
  _jobs.clear();
  _in_flight.reset();
  return pending;
}

// Memory comes first, so a failed append loses nothing: the next successful rewrite is made from
// _jobs and contains this record.
void JobJournal::_record(Json record, bool durable, bool may_rewrite) {
  _jobs.apply(record);
  switch (_mode) {
    case Mode::on_disk:
      try {
        _medium->append(encode_line(record));
        _unsynced = true;
        if (durable) {
          _medium->sync();
          _unsynced = false;
        }
        // Measured against the last rewrite as well, or a file whose live jobs alone exceed
        // rewrite_above would be rewritten each time. If rewrite_above were 1 MiB and the last
        // rewrite left 3 MiB, the next would come above 6 MiB.
        if (may_rewrite && _medium->size() > std::max(_bounds.rewrite_above, 2 * _rewritten_size)) _rewrite();
      } catch (const std::exception& failure) {
        _fall_back(failure.what());
      }
      break;
    case Mode::in_memory:
      // Written anew, this record included, once the retry is due.
      if (_clock->now() >= _retry_at) _attach();
      break;
    case Mode::held_elsewhere:
    case Mode::discarded:
      break;
  }
  // Kept in memory only, the jobs are held to the same bounds.
  if (_mode != Mode::on_disk && _jobs.size() > _bounds.max_jobs + _bounds.max_jobs / 2) _apply_bounds(_clock->now());
}

// Runs at opening and again at each due retry. The order matters: claim, read, merge, move a bad
// file aside, and only then write, because the rewrite replaces whatever is there.
void JobJournal::_attach() {
  const bool was_failing = !_problem.empty();
  try {
    // The claim outlives a failure, so a retry goes straight to reading.
    if (!_claimed) {
      if (!_medium->claim()) {
        // Final for this object: _record retries only from in_memory, never from here.
        _mode = Mode::held_elsewhere;
        _problem = "another Marrowfen Connect of this agent is using it";
        log::program_logger().warning(
            "The job journal %s is in use by another Marrowfen Connect of this agent; this one keeps its jobs in "
            "memory only.",
            _name);
        return;
      }
      _claimed = true;
    }
    const JournalMedium::Stored stored = _medium->read(_bounds.max_read);
    if (stored.exists) {
      std::string unreadable;   // why it is moved aside
      std::size_t salvaged = 0;
      if (stored.not_a_file) {
        unreadable = "it is not a file";
      } else if (stored.too_large) {
        unreadable = "it is larger than " + size_text(_bounds.max_read);
      } else {
        ParsedJournal parsed = parse_journal(stored.text, _agent_key);
        switch (parsed.verdict) {
          case ParsedJournal::Verdict::empty:
          case ParsedJournal::Verdict::sound:
            // On a retry _jobs already holds steps that the file lacks, so the file's jobs are
            // merged in as the older side.
            _jobs.merge_older(parsed.jobs);
            break;
          case ParsedJournal::Verdict::damaged:
            // Each line that passed its check is sound on its own: what they
            // say (above all, which jobs reached a printer) is kept.
            _jobs.merge_older(parsed.jobs);
            salvaged = parsed.jobs.size();
            unreadable = parsed.problem;
            break;
          case ParsedJournal::Verdict::unreadable:
          case ParsedJournal::Verdict::foreign:
            // Nothing from such a file is merged, so `salvaged` stays 0 and the second warning is
            // the one used.
            unreadable = parsed.problem;
            break;
        }
      }
      if (!unreadable.empty()) {
        const std::string aside = _medium->move_aside();
        if (salvaged > 0) {
          log::program_logger().warning(
              "The job journal %s could not be read whole (%s); it was moved to %s and a new one started with the "
              "%d job(s) that could be read.",
              _name, unreadable, aside, salvaged);
        } else {
          log::program_logger().warning(
              "The job journal %s could not be read (%s); it was moved to %s and a new one started.", _name,
              unreadable, aside);
        }
      }
    }
    // The mode changes only after the whole file has been written. If the write throws, the
    // journal stays in memory with its jobs and a new retry time.
    _rewrite();
    _mode = Mode::on_disk;
    _problem.clear();
    if (was_failing) log::program_logger().info("The job journal %s is written to disk again.", _name);
  } catch (const std::exception& failure) {
    _fall_back(failure.what());
  }
}

void JobJournal::_apply_bounds(double now) {
  // By age, then by count (sparing jobs that await the service for their day).
  std::vector<std::string> gone;
  for (const JobEntry& entry : _jobs.entries()) {
    if (entry.job_id != _in_flight && now - entry.last_time > _bounds.max_age) gone.push_back(entry.job_id);
  }
  for (const std::string& job_id : gone) _jobs.erase(job_id);
  if (_jobs.size() > _bounds.max_jobs) {
    // With 12 jobs and max_jobs at 10 the excess is 2, and the first two that may go are erased.
    // If too few may go, the count stays above the limit. While in memory, _record calls this only
    // past one and a half times max_jobs, so trimming does not come with every record.
    std::size_t excess = _jobs.size() - _bounds.max_jobs;
    gone.clear();
    for (const JobEntry& entry : _jobs.entries()) {
      if (excess == 0) break;
      if (entry.job_id == _in_flight || awaits_service(entry, now, _bounds.pending_keep)) continue;
      gone.push_back(entry.job_id);
      --excess;
    }
    for (const std::string& job_id : gone) _jobs.erase(job_id);
  }
}

// Lets exceptions through: _record and _attach catch them and fall back to memory.
void JobJournal::_rewrite() {
  const double now = _clock->now();
  _apply_bounds(now);
  std::vector<std::string> dropped_pending;
  auto drop = [&](const JobEntry& entry) {
    if (entry.outcome_pending()) dropped_pending.push_back(entry.job_id + " (" + *entry.status + ")");
  };

  // By size, whatever the state, oldest first.
  const std::string header = encode_line(header_record(_agent_key, now));
  std::vector<std::pair<std::string, std::string>> lines;   // job id, line
  std::uintmax_t total = header.size();
  for (const JobEntry& entry : _jobs.entries()) {
    lines.emplace_back(entry.job_id, encode_line(job_record(entry)));
    total += lines.back().second.size();
  }
  std::size_t first_kept = 0;
  // With a limit of 1000, a total of 1300 and first lines of 200 each, two jobs go and 900 remain.
  // The job in flight is skipped, so the file can stay above the limit if that job alone is too
  // large.
  while (total > _bounds.max_bytes && first_kept < lines.size()) {
    const std::string& job_id = lines[first_kept].first;
    if (job_id != _in_flight) {
      // Noted before the erase, which ends the entry's life.
      drop(*_jobs.find(job_id));
      total -= lines[first_kept].second.size();
      _jobs.erase(job_id);
      // An emptied line keeps the positions of the others and adds nothing to the text built
      // below.
      lines[first_kept].second.clear();
    }
    ++first_kept;
  }
  for (const std::string& job : dropped_pending) {
    log::program_logger().warning(
        "The job journal is full: the outcome of print job %s, which Marrowfen has not taken yet, was dropped from "
        "it.",
        job);
  }

  std::string text = header;
  text.reserve(total);
  for (const auto& line : lines) text += line.second;
  _medium->replace(text);
  // The new base for the doubling test in _record.
  _rewritten_size = text.size();
  _unsynced = false;
}

void JobJournal::_fall_back(const std::string& problem) {
  // An empty _problem means the journal was working until now, so an outage is warned about once
  // and its failed retries go to the debug log. _attach clears the text on success.
  const bool first = _problem.empty();
  _mode = Mode::in_memory;
  _problem = problem;
  // Nothing waits for a sync any more, since the way back to disk is a complete rewrite.
  _unsynced = false;
  _retry_at = _clock->now() + _bounds.retry_interval;
  if (first) {
    log::program_logger().warning(
        "The job journal %s cannot be written (%s); this agent keeps its jobs in memory only until it can, and a "
        "job cut short by a crash meanwhile may be printed again.",
        _name, problem);
  } else {
    log::program_logger().debug("The job journal %s still cannot be written: %s", _name, problem);
  }
}

// Takes no claim and writes nothing, so it can look at the journal of a running agent. A damaged
// file gives both a problem and the jobs that could be read.
JournalReport read_job_journal(const fs::path& directory, const std::string& agent_key) {
  JournalReport report;
  const auto medium = file_medium(directory, agent_key);
  JournalMedium::Stored stored;
  try {
    stored = medium->read(JournalBounds{}.max_read);
  } catch (const std::exception& failure) {
    // A failed read is reported as an existing journal with a problem, so it is not mistaken for
    // having none.
    report.exists = true;
    report.problem = failure.what();
    return report;
  }
  report.exists = stored.exists;
  if (!stored.exists) return report;
  if (stored.not_a_file || stored.too_large) {
    report.problem = stored.not_a_file ? "it is not a file" : "it is too large";
    return report;
  }
  // A line being written is a torn tail here, and ignored.
  const ParsedJournal parsed = parse_journal(stored.text, agent_key);
  if (parsed.verdict != ParsedJournal::Verdict::sound && parsed.verdict != ParsedJournal::Verdict::empty) {
    report.problem = parsed.problem;
  }
  report.jobs = parsed.jobs.size();
  for (const JobEntry& entry : parsed.jobs.entries()) {
    if (entry.outcome_pending()) report.pending.push_back(pending_of(entry));
    else if (entry.posted && !entry.status) report.at_printer.push_back(entry.job_id);
  }
  return report;
}

std::vector<PendingOutcome> discard_job_journal(const fs::path& directory, const std::string& agent_key) {
  std::error_code error;
  // A missing directory means there is nothing to discard. The overload with an error code keeps a
  // failed check from throwing.
  if (!fs::is_directory(directory, error)) return {};
  const auto medium = file_medium(directory, agent_key);
  // The claim keeps the file from being removed under an agent that is still writing to it.
  if (!medium->claim()) throw std::runtime_error("The job journal " + medium->name() + " is in use by a running agent.");
  std::vector<PendingOutcome> pending;
  const JournalMedium::Stored stored = medium->read(JournalBounds{}.max_read);
  if (stored.exists && !stored.not_a_file && !stored.too_large) {
    const ParsedJournal parsed = parse_journal(stored.text, agent_key);
    for (const JobEntry& entry : parsed.jobs.entries()) {
      // No job can be in flight here, so each one posted without a status is included and reported
      // as "unknown".
      if (entry.outcome_pending() || (entry.posted && !entry.status)) pending.push_back(pending_of(entry));
    }
  }
  // Comes last, so an exception while reading leaves the file in place. A file that is too large
  // or has no readable jobs is removed too, and the list is then empty.
  medium->remove();
  return pending;
}

}  // namespace marrowfen::journal
