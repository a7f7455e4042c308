/*
 * Turns journal records into checksummed lines of text and back, and folds them into a table with
 * one entry per job. On the way in, parse_journal() checks the header, then decodes each complete
 * line and applies it to the table in file order, so later records build on earlier ones. On the
 * way out, job_record() packs an entry into one record that apply() restores in full, which lets a
 * long history shrink to a line per job. Malformed records throw ValueError, which parse_journal()
 * turns into a count of bad lines.
 */
#include "journal/journal_records.h"

#include <algorithm>
#include <array>

#include "platform/digest/sha256.h"
#include "platform/errors/errors.h"

namespace marrowfen::journal {

namespace {

constexpr std::size_t CHECKSUM_DIGITS = 8;

std::string checksum_of(std::string_view text) { return digest::sha256_hex(text).substr(0, CHECKSUM_DIGITS); }

// The reference points into `record` and is good only as long as that lives.
const Json& required(const Json& record, const char* key) {
  if (!record.contains(key)) throw ValueError(std::string("journal record lacks '") + key + "'");
  return record[key];
}

std::string text_member(const Json& record, const char* key) {
  const Json& value = required(record, key);
  if (!value.is_string()) throw ValueError(std::string("journal record's '") + key + "' is not a text");
  return value.get<std::string>();
}

double time_member(const Json& record, const char* key) {
  const Json& value = required(record, key);
  if (!value.is_number()) throw ValueError(std::string("journal record's '") + key + "' is not a number");
  return value.get<double>();
}

// Absent means not set, but a member that is there with the wrong type still throws, so damage is
// not taken for a step that did not happen.
std::optional<double> optional_time(const Json& record, const char* key) {
  if (!record.contains(key)) return std::nullopt;
  return time_member(record, key);
}

std::string optional_text(const Json& record, const char* key) {
  return record.contains(key) ? text_member(record, key) : std::string();
}

std::string status_member(const Json& record) {
  std::string status = text_member(record, "status");
  static constexpr std::array<const char*, 3> KNOWN = {"succeeded", "failed", "unknown"};
  if (std::find(KNOWN.begin(), KNOWN.end(), status) == KNOWN.end()) {
    throw ValueError("journal record's status '" + status + "' is not an outcome");
  }
  return status;
}

// No member means that the outcome is still to be taken. An unknown word throws instead of
// counting as none, so the whole record is refused.
Final final_member(const Json& record) {
  if (!record.contains("final")) return Final::none;
  const std::string final = text_member(record, "final");
  if (final == "taken") return Final::taken;
  if (final == "given_up") return Final::given_up;
  throw ValueError("journal record's final '" + final + "' is not known");
}

bool is_text(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

}  // namespace

// The index holds iterators into its own table's entries. Copied as they are, they would point
// into `other`, so the index is built again over the copied entries.
JobTable& JobTable::operator=(const JobTable& other) {
  if (this == &other) return *this;
  _entries = other._entries;
  _index.clear();
  for (auto it = _entries.begin(); it != _entries.end(); ++it) _index[it->job_id] = it;
  return *this;
}

const JobEntry* JobTable::find(const std::string& job_id) const {
  auto it = _index.find(job_id);
  return it == _index.end() ? nullptr : &*it->second;
}

// The entry goes first, while the index still holds its iterator. `job_id` is not read after the
// lookup, so it may be the id inside the entry being erased.
void JobTable::erase(const std::string& job_id) {
  auto it = _index.find(job_id);
  if (it == _index.end()) return;
  _entries.erase(it->second);
  _index.erase(it);
}

void JobTable::clear() {
  _entries.clear();
  _index.clear();
}

// Adds the jobs this table lacks ahead of its own, in their old order; for a job in both, the
// entry here wins. With C here and A, B, C in `older`, A and then B are inserted before C, giving
// A, B, C with C unchanged.
void JobTable::merge_older(const JobTable& older) {
  auto front = _entries.begin();
  for (const JobEntry& entry : older._entries) {
    if (_index.count(entry.job_id)) continue;
    _index[entry.job_id] = _entries.insert(front, entry);
  }
}

JobEntry& JobTable::_entry(const std::string& job_id, double time) {
  auto it = _index.find(job_id);
  if (it == _index.end()) {
    JobEntry entry;
    entry.job_id = job_id;
    entry.first_time = time;
    entry.last_time = time;
    it = _index.emplace(job_id, _entries.insert(_entries.end(), std::move(entry))).first;
  }
  JobEntry& entry = *it->second;
  // A record with an earlier time, as after the clock was set back, does not make the job look
  // older: 100 followed by 90 leaves 100.
  entry.last_time = std::max(entry.last_time, time);
  return entry;
}

// Each branch reads and checks the members it needs before it touches the table, so a record
// refused with ValueError leaves the table as it was.
void JobTable::apply(const Json& record) {
  if (!record.is_object()) throw ValueError("journal record is not an object");
  const std::string kind = text_member(record, "kind");
  if (kind == "journal") throw ValueError("a second journal header");
  static constexpr std::array<const char*, 8> KNOWN = {"received", "printing", "posting",  "withdrawn",
                                                       "outcome",  "taken",    "given_up", "job"};
  // A kind not known here is skipped without an error, so parse_journal() does not count its line
  // as bad.
  if (std::find(KNOWN.begin(), KNOWN.end(), kind) == KNOWN.end()) return;

  const std::string job_id = text_member(record, "job");
  if (job_id.empty()) throw ValueError("journal record names no job");
  const double time = time_member(record, "time");

  if (kind == "job") {
    JobEntry entry;
    entry.job_id = job_id;
    entry.last_time = time;
    entry.first_time = time_member(record, "first_time");
    entry.received = optional_time(record, "received");
    entry.printing = optional_time(record, "printing");
    entry.posted = optional_time(record, "posted");
    entry.printer = optional_text(record, "printer");
    entry.endpoint = optional_text(record, "endpoint");
    if (record.contains("status")) {
      entry.status = status_member(record);
      entry.detail = text_member(record, "detail");
      entry.outcome_time = time_member(record, "outcome_time");
    }
    entry.final = final_member(record);
    if (entry.final != Final::none) entry.final_time = time_member(record, "final_time");
    // This record is the job's whole state, so it replaces what was known instead of adding to it,
    // and the job moves to the end of the order.
    erase(job_id);
    _index[job_id] = _entries.insert(_entries.end(), std::move(entry));
    return;
  }

  if (kind == "received") {
    const JobEntry* known = find(job_id);
    // Handed out again before it reached a printer: this is a new attempt,
    // and what was known of the earlier one (an outcome of a failed
    // download, say) no longer holds.
    if (known && !known->posted) erase(job_id);
    // A job already posted keeps its entry and gets only a new received time, so the knowledge
    // that it reached a printer survives being handed out again.
    _entry(job_id, time).received = time;
  } else if (kind == "printing") {
    std::string printer = text_member(record, "printer");
    JobEntry& entry = _entry(job_id, time);
    entry.printing = time;
    entry.printer = std::move(printer);
  } else if (kind == "posting") {
    std::string printer = text_member(record, "printer");
    std::string endpoint = text_member(record, "endpoint");
    JobEntry& entry = _entry(job_id, time);
    entry.posted = time;
    entry.printer = std::move(printer);
    entry.endpoint = std::move(endpoint);
  } else if (kind == "withdrawn") {
    JobEntry& entry = _entry(job_id, time);
    // Without a posted time the job counts as not having reached a printer, and the next
    // `received` starts it afresh. The printer's name stays.
    entry.posted.reset();
    entry.endpoint.clear();
  } else if (kind == "outcome") {
    std::string status = status_member(record);
    std::string detail = text_member(record, "detail");
    JobEntry& entry = _entry(job_id, time);
    entry.status = std::move(status);
    entry.detail = std::move(detail);
    entry.outcome_time = time;
    // A new outcome has not been taken yet, whatever became of an earlier one; a `taken` or
    // `given_up` must follow it to settle it.
    entry.final = Final::none;
    entry.final_time = 0;
  } else if (kind == "taken" || kind == "given_up") {
    JobEntry& entry = _entry(job_id, time);
    entry.final = kind == "taken" ? Final::taken : Final::given_up;
    entry.final_time = time;
  }
}

// The line feed may stand only at the end, since parse_journal() splits there. JSON escapes those
// inside strings, so a detail of two lines still makes one line.
std::string encode_line(const Json& record) {
  std::string text = json::dumps(record);
  std::string line = checksum_of(text);
  line.reserve(CHECKSUM_DIGITS + 2 + text.size());
  line += ' ';
  line += text;
  line += '\n';
  return line;
}

std::optional<Json> decode_line(std::string_view line) {
  // The shortest line that can pass has 11 bytes: 8 digits, the space and `{}`. The line comes
  // without its line feed.
  if (line.size() < CHECKSUM_DIGITS + 3 || line[CHECKSUM_DIGITS] != ' ') return std::nullopt;
  const std::string_view text = line.substr(CHECKSUM_DIGITS + 1);
  // Checked before parsing, over exactly the bytes that encode_line() summed: those after the
  // space.
  if (line.substr(0, CHECKSUM_DIGITS) != checksum_of(text)) return std::nullopt;
  try {
    Json record = json::loads(text);
    if (record.is_object()) return record;
  } catch (const ValueError&) {
  }
  return std::nullopt;
}

Json header_record(const std::string& agent_key, double time) {
  Json record = Json::object();
  record["kind"] = "journal";
  record["format"] = JOURNAL_FORMAT;
  record["agent"] = agent_key;
  record["time"] = time;
  return record;
}

// Members that are not set are left out, and apply() reads them back as not set. Detail and
// outcome time go with every status, even an empty detail, because apply() requires them there.
Json job_record(const JobEntry& entry) {
  Json record = Json::object();
  record["kind"] = "job";
  record["job"] = entry.job_id;
  record["time"] = entry.last_time;
  record["first_time"] = entry.first_time;
  if (entry.received) record["received"] = *entry.received;
  if (entry.printing) record["printing"] = *entry.printing;
  if (entry.posted) record["posted"] = *entry.posted;
  if (!entry.printer.empty()) record["printer"] = entry.printer;
  if (!entry.endpoint.empty()) record["endpoint"] = entry.endpoint;
  if (entry.status) {
    record["status"] = *entry.status;
    record["detail"] = entry.detail;
    record["outcome_time"] = entry.outcome_time;
  }
  if (entry.final != Final::none) {
    record["final"] = entry.final == Final::taken ? "taken" : "given_up";
    record["final_time"] = entry.final_time;
  }
  return record;
}

ParsedJournal parse_journal(std::string_view text, const std::string& agent_key) {
  using Verdict = ParsedJournal::Verdict;
  ParsedJournal parsed;
  if (text.empty()) return parsed;

  const std::size_t last_end = text.rfind('\n');
  // The bytes after the last line feed: a write that a crash cut short.
  parsed.torn_tail = last_end != text.size() - 1;
  if (last_end == std::string_view::npos) {
    parsed.verdict = Verdict::unreadable;
    parsed.problem = "it holds no complete line";
    return parsed;
  }
  // Cut just after the last line feed: in "ab\ncd" it is at 2, so "ab\n" is kept and "cd" is the
  // torn tail.
  std::string_view lines = text.substr(0, last_end + 1);

  // Must not be called once `lines` is empty. Until then a line feed is sure to be found, as the
  // text was cut to end with one.
  auto next_line = [&lines]() {
    const std::size_t end = lines.find('\n');
    std::string_view line = lines.substr(0, end);
    lines.remove_prefix(end + 1);
    return line;
  };

  const std::optional<Json> header = decode_line(next_line());
  if (!header || !is_text(json::member(*header, "kind"), "journal")) {
    parsed.verdict = Verdict::unreadable;
    parsed.problem = "it does not begin as a job journal";
    return parsed;
  }
  // The format is settled before the agent is compared, and either mismatch returns with no jobs
  // in the table.
  const Json& format = json::member(*header, "format");
  if (!format.is_number_integer() || format.get<long long>() != JOURNAL_FORMAT) {
    parsed.verdict = Verdict::unreadable;
    parsed.problem = "its format " + json::as_text(format) + " is not known";
    return parsed;
  }
  if (!is_text(json::member(*header, "agent"), agent_key)) {
    parsed.verdict = Verdict::foreign;
    parsed.problem = "it belongs to another agent";
    return parsed;
  }

  parsed.verdict = Verdict::sound;
  int line_number = 1;
  int bad_lines = 0;
  int first_bad = 0;
  while (!lines.empty()) {
    ++line_number;
    const std::optional<Json> record = decode_line(next_line());
    bool applied = false;
    if (record) {
      try {
        parsed.jobs.apply(*record);
        applied = true;
      } catch (const ValueError&) {
      }
    }
    // The count rises only for a line that was not applied, and the old value 0 marks the first of
    // them.
    if (!applied && bad_lines++ == 0) first_bad = line_number;
  }
  // The jobs from the good lines stay in the table. A torn tail is not counted here; it has its
  // own flag.
  if (bad_lines > 0) {
    parsed.verdict = Verdict::damaged;
    parsed.problem = std::to_string(bad_lines) + " of its lines failed their check, the first at line " +
                     std::to_string(first_bad);
  }
  return parsed;
}

}  // namespace marrowfen::journal
