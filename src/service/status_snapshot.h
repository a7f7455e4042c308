#pragma once
// The system service's status snapshot: a small file that the running service
// replaces in one step whenever its state, its printers or its jobs change and
// at every pass of its loop, readable by every local user and holding no
// secret, so that `status` and a user's desktop can show how the service is
// doing without asking it. What a reader needs to judge it (is it running,
// when did its loop last show a sign of life) is in the file itself.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.h"

namespace marrowfen::service {

// The file's name in the service's runtime directory.
inline constexpr const char* SNAPSHOT_FILE = "status.json";
// The most a reader reads of the file; the service writes a few KiB.
inline constexpr std::size_t SNAPSHOT_READ_LIMIT = std::size_t{1} << 20;
// How many printers, and how many of the latest job outcomes, the file lists.
inline constexpr std::size_t SNAPSHOT_PRINTERS = 64;
inline constexpr std::size_t SNAPSHOT_OUTCOMES = 20;

// The service's state, as its agent reports it.
enum class ServiceState {
  starting,      // loading its configuration and credential, starting discovery
  running,       // its loop runs
  reconnecting,  // its loop runs and waits out an outage of the service
  stopping,      // asked to stop
  stopped,       // ended by a stop
  failed,        // ended by a failure
};
// "starting", "running", "reconnecting", "stopping", "stopped", "failed".
std::string state_word(ServiceState state);
std::optional<ServiceState> state_from_word(const std::string& word);

struct SnapshotPrinter {
  std::string name;
  std::string endpoint;
  std::string default_page_size;
  std::string host;

  bool operator==(const SnapshotPrinter&) const = default;
};

// One job's final status as the printer or the download left it.
struct JobOutcome {
  double at = 0;       // wall-clock seconds
  std::string status;  // "succeeded", "failed" or "unknown"
  std::string detail;

  bool operator==(const JobOutcome&) const = default;
};

struct StatusSnapshot {
  std::string version;
  ServiceState state = ServiceState::starting;
  std::string failure;      // the failure's text, once failed
  double started_at = 0;    // wall-clock seconds
  double updated_at = 0;    // when the file was last written
  std::optional<double> last_pass_at;   // the latest sign of life of the loop
  // Within this many seconds of last_pass_at a healthy loop shows its next sign
  // of life; a reader that sees none later than that has a hung service.
  double next_sign_within = 0;
  std::string server_url;   // without user part, query or fragment
  std::string agent_id;
  std::string warehouse;
  std::string warehouse_id;
  std::size_t printer_count = 0;          // printers heard, all of them
  std::vector<SnapshotPrinter> printers;  // the first SNAPSHOT_PRINTERS of them
  std::vector<JobOutcome> recent_outcomes;   // oldest first, at most SNAPSHOT_OUTCOMES
  // The job journal: whether it is kept on disk (why not, when not), and how
  // many outcomes it holds that Marrowfen has not taken yet.
  bool journal_on_disk = true;
  std::string journal_problem;
  std::size_t outcomes_waiting = 0;

  bool operator==(const StatusSnapshot&) const = default;

  // Whether its loop's latest sign of life is overdue at `now` (never before
  // its first pass).
  bool overdue(double now) const;
};

Json snapshot_json(const StatusSnapshot& snapshot);
// Throws marrowfen::ValueError naming what does not fit.
StatusSnapshot snapshot_from_json(const Json& json);

// Replaces `file` in one step, readable by every local user.
void write_snapshot(const std::filesystem::path& file, const StatusSnapshot& snapshot);
// None when there is no such file (the service does not run). Throws
// marrowfen::ValueError for a file that is not a snapshot, and
// std::filesystem::filesystem_error when it cannot be read.
std::optional<StatusSnapshot> read_snapshot(const std::filesystem::path& file);

}  // namespace marrowfen::service
