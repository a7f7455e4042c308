#pragma once
// The job journal's file format and what it describes.
//
// A journal is text, one record per line: eight lower-case hex digits (the
// first 32 bits of the SHA-256 of the rest of the line), one blank, and one
// JSON object in ASCII (json::dumps), then a line feed:
//
//   4806086f {"kind": "journal", "format": 1, "agent": "https://connect.example|42", "time": 1767225600.25}
//   db3a90a1 {"kind": "received", "job": "981", "time": 1767225601.5}
//   d835fcf2 {"kind": "posting", "job": "981", "time": 1767225602.0, "printer": "Label Desk", "endpoint": "http://10.0.0.7:8100"}
//
// The first line names the format and the agent (its credential key) and
// nothing else; the rest are the steps of jobs as they happen (`received`,
// `printing`, `posting`, `withdrawn` (a post recorded that did not happen
// after all), `outcome`, `taken`, `given_up`) or, in a rewritten
// journal, one `job` line per job holding all it is known of it. A line of a
// kind this version does not know is passed over. A line that is cut short
// (no line feed after it) is the end of a write that a crash interrupted and
// is ignored.

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/json/json.h"

namespace marrowfen::journal {

inline constexpr int JOURNAL_FORMAT = 1;

// How a job's road ended at the service.
enum class Final { none, taken, given_up };

// What the journal knows of one job.
struct JobEntry {
  std::string job_id;
  double first_time = 0;                 // of its first record
  double last_time = 0;                  // of its latest record
  std::optional<double> received;        // when it was handed out (the latest time)
  std::optional<double> printing;        // when `printing` was reported
  std::optional<double> posted;          // when it was about to be posted to a printer
  std::string printer;                   // the printer's name, from `printing` or `posting`
  std::string endpoint;                  // the printer's endpoint, from `posting`
  std::optional<std::string> status;     // the outcome: "succeeded", "failed" or "unknown"
  std::string detail;                    // the outcome's detail
  double outcome_time = 0;
  Final final = Final::none;             // whether the service took the outcome, or it was given up
  double final_time = 0;

  // An outcome that the service has not taken and that was not given up.
  bool outcome_pending() const { return status && final == Final::none; }

  bool operator==(const JobEntry&) const = default;
};

// The jobs of a journal in the order they first appeared, found by id.
class JobTable {
 public:
  JobTable() = default;
  JobTable(const JobTable& other) { *this = other; }
  JobTable& operator=(const JobTable& other);
  JobTable(JobTable&&) = default;
  JobTable& operator=(JobTable&&) = default;

  // Applies one record (anything but the first line). A `received` record of
  // a job that was never posted starts it afresh: it was handed out again.
  // Records of kinds this version does not know change nothing. Throws
  // ValueError for a record of a known kind whose members are wrong.
  void apply(const Json& record);

  const JobEntry* find(const std::string& job_id) const;
  std::size_t size() const { return _entries.size(); }
  bool empty() const { return _entries.empty(); }
  // In the order they first appeared.
  const std::list<JobEntry>& entries() const { return _entries; }

  void erase(const std::string& job_id);
  // Puts the jobs of `older` that this table lacks before its own.
  void merge_older(const JobTable& older);
  void clear();

 private:
  JobEntry& _entry(const std::string& job_id, double time);

  std::list<JobEntry> _entries;
  std::unordered_map<std::string, std::list<JobEntry>::iterator> _index;
};

// One line of the file: the checksum, the record, a line feed.
std::string encode_line(const Json& record);
// The record of one line without its line feed, or none when it fails its
// check or holds no JSON object.
std::optional<Json> decode_line(std::string_view line);

// The first line of a journal of the agent `agent_key`.
Json header_record(const std::string& agent_key, double time);
// The one line of a rewritten journal that holds all it knows of a job.
Json job_record(const JobEntry& entry);

// What a journal's text holds.
struct ParsedJournal {
  enum class Verdict {
    empty,        // no bytes at all
    sound,        // every line checked (a torn last line aside)
    damaged,      // a line in the middle failed its check; the lines that passed were read
    unreadable,   // not a job journal (no header, an unknown format)
    foreign,      // the journal of another agent
  };
  Verdict verdict = Verdict::empty;
  std::string problem;     // what was wrong, for all but empty and sound
  bool torn_tail = false;  // a last line cut short, ignored
  JobTable jobs;
};

ParsedJournal parse_journal(std::string_view text, const std::string& agent_key);

}  // namespace marrowfen::journal
