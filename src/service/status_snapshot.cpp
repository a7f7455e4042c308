#include "service/status_snapshot.h"

#include <fstream>
#include <system_error>

#include "platform/errors/errors.h"
#include "platform/fs/durable_file.h"
#include "platform/sysinfo/sysinfo.h"

namespace marrowfen::service {

namespace fs = std::filesystem;

namespace {

constexpr const char* TEMP_STEM = "status";

struct StateName {
  ServiceState state;
  const char* word;
};
constexpr StateName STATE_NAMES[] = {
    {ServiceState::starting, "starting"},   {ServiceState::running, "running"},
    {ServiceState::reconnecting, "reconnecting"}, {ServiceState::stopping, "stopping"},
    {ServiceState::stopped, "stopped"},     {ServiceState::failed, "failed"},
};

[[noreturn]] void unfit(const std::string& what) { throw ValueError("the status snapshot's " + what); }

const Json& typed(const Json& object, const char* key, Json::value_t type, bool required) {
  static const Json none;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    if (required) unfit(std::string("member ") + key + " is missing");
    return none;
  }
  const bool fits = type == Json::value_t::number_float ? it->is_number() : it->type() == type;
  if (!fits) unfit(std::string("member ") + key + " has the wrong type");
  return *it;
}

std::string text(const Json& object, const char* key, bool required = false) {
  const Json& value = typed(object, key, Json::value_t::string, required);
  return value.is_null() ? std::string() : value.get<std::string>();
}

double number(const Json& object, const char* key, bool required = false) {
  const Json& value = typed(object, key, Json::value_t::number_float, required);
  return value.is_null() ? 0.0 : value.get<double>();
}

}  // namespace

std::string state_word(ServiceState state) {
  for (const auto& name : STATE_NAMES)
    if (name.state == state) return name.word;
  return "starting";
}

std::optional<ServiceState> state_from_word(const std::string& word) {
  for (const auto& name : STATE_NAMES)
    if (word == name.word) return name.state;
  return std::nullopt;
}

bool StatusSnapshot::overdue(double now) const {
  // Before the first pass the service manager's start time-out keeps watch.
  return last_pass_at && now > *last_pass_at + next_sign_within;
}

Json snapshot_json(const StatusSnapshot& snapshot) {
  Json out = Json::object();
  out["version"] = snapshot.version;
  out["state"] = state_word(snapshot.state);
  out["failure"] = snapshot.failure;
  out["started_at"] = snapshot.started_at;
  out["updated_at"] = snapshot.updated_at;
  out["last_pass_at"] = snapshot.last_pass_at ? Json(*snapshot.last_pass_at) : Json(nullptr);
  out["next_sign_within"] = snapshot.next_sign_within;
  out["server_url"] = snapshot.server_url;
  out["agent_id"] = snapshot.agent_id;
  out["warehouse"] = snapshot.warehouse;
  out["warehouse_id"] = snapshot.warehouse_id;
  out["printer_count"] = snapshot.printer_count;
  Json printers = Json::array();
  for (const auto& printer : snapshot.printers) {
    Json entry = Json::object();
    entry["name"] = printer.name;
    entry["endpoint"] = printer.endpoint;
    entry["default_page_size"] = printer.default_page_size;
    entry["host"] = printer.host;
    printers.push_back(std::move(entry));
  }
  out["printers"] = std::move(printers);
  Json outcomes = Json::array();
  for (const auto& outcome : snapshot.recent_outcomes) {
    Json entry = Json::object();
    entry["at"] = outcome.at;
    entry["status"] = outcome.status;
    entry["detail"] = outcome.detail;
    outcomes.push_back(std::move(entry));
  }
  out["recent_outcomes"] = std::move(outcomes);
  Json journal = Json::object();
  journal["on_disk"] = snapshot.journal_on_disk;
  journal["problem"] = snapshot.journal_problem;
  journal["outcomes_waiting"] = snapshot.outcomes_waiting;
  out["journal"] = std::move(journal);
  return out;
}

StatusSnapshot snapshot_from_json(const Json& json) {
  if (!json.is_object()) unfit("text is not a JSON object");
  StatusSnapshot snapshot;
  snapshot.version = text(json, "version", true);
  const auto state = state_from_word(text(json, "state", true));
  if (!state) unfit("member state names no state");
  snapshot.state = *state;
  snapshot.failure = text(json, "failure");
  snapshot.started_at = number(json, "started_at");
  snapshot.updated_at = number(json, "updated_at", true);
  if (!typed(json, "last_pass_at", Json::value_t::number_float, false).is_null())
    snapshot.last_pass_at = number(json, "last_pass_at");
  snapshot.next_sign_within = number(json, "next_sign_within");
  snapshot.server_url = text(json, "server_url");
  snapshot.agent_id = text(json, "agent_id");
  snapshot.warehouse = text(json, "warehouse");
  snapshot.warehouse_id = text(json, "warehouse_id");
  const Json& count = typed(json, "printer_count", Json::value_t::number_float, false);
  const Json& printers = typed(json, "printers", Json::value_t::array, false);
  for (const Json& entry : printers) {
    if (!entry.is_object()) unfit("printer entry is not an object");
    snapshot.printers.push_back(
        {text(entry, "name"), text(entry, "endpoint"), text(entry, "default_page_size"), text(entry, "host")});
  }
  if (count.is_null()) {
    snapshot.printer_count = snapshot.printers.size();
  } else {
    if (!count.is_number_unsigned()) unfit("member printer_count is not a count");
    snapshot.printer_count = count.get<std::size_t>();
  }
  const Json& outcomes = typed(json, "recent_outcomes", Json::value_t::array, false);
  for (const Json& entry : outcomes) {
    if (!entry.is_object()) unfit("outcome entry is not an object");
    snapshot.recent_outcomes.push_back({number(entry, "at"), text(entry, "status"), text(entry, "detail")});
  }
  // Absent from the snapshot of a program that keeps no journal.
  const Json& journal = typed(json, "journal", Json::value_t::object, false);
  if (!journal.is_null()) {
    const Json& on_disk = typed(journal, "on_disk", Json::value_t::boolean, false);
    if (!on_disk.is_null()) snapshot.journal_on_disk = on_disk.get<bool>();
    snapshot.journal_problem = text(journal, "problem");
    const Json& waiting = typed(journal, "outcomes_waiting", Json::value_t::number_float, false);
    if (!waiting.is_null()) {
      if (!waiting.is_number_unsigned()) unfit("member outcomes_waiting is not a count");
      snapshot.outcomes_waiting = waiting.get<std::size_t>();
    }
  }
  return snapshot;
}

void write_snapshot(const fs::path& file, const StatusSnapshot& snapshot) {
  files::write_file_atomically(file.parent_path(), file.filename().string(), TEMP_STEM,
                               json::dumps_indented(snapshot_json(snapshot), sysinfo::line_end()),
                               files::Readers::everyone);
}

std::optional<StatusSnapshot> read_snapshot(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::error_code error;
    if (!fs::exists(file, error) && !error) return std::nullopt;
    const std::error_code cause = error ? error : std::make_error_code(std::errc::permission_denied);
    throw fs::filesystem_error("cannot open the status snapshot", file, cause);
  }
  std::string bytes(SNAPSHOT_READ_LIMIT + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > SNAPSHOT_READ_LIMIT) unfit("file is larger than a snapshot can be");
  return snapshot_from_json(json::loads(bytes));
}

}  // namespace marrowfen::service
