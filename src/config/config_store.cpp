#include "config/config_store.h"

#include <optional>
#include <system_error>

#include "config/service_store.h"
#include "platform/errors/errors.h"
#include "platform/fs/durable_file.h"
#include "platform/json/json.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/vault/vault.h"

namespace marrowfen::config {

namespace fs = std::filesystem;

namespace {

constexpr const char* CONFIG_FILE = "config.json";
constexpr const char* CONFIG_TEMP_STEM = "config";
constexpr const char* REMEMBERED_FILE = "remembered-login.json";
constexpr const char* REMEMBERED_TEMP_STEM = "remembered-login";

std::optional<std::string> non_empty_env(const char* name) {
  auto value = sysinfo::getenv(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// Creates the configuration directory and replaces the record's file in one
// step: readers see the old file or the new one, never a part.
void write_record(const Json& record, const char* file_name, const char* temp_stem) {
  const fs::path dir = config_dir();
  files::ensure_private_directory(dir);
  // The single temporary name of earlier versions: never read, and never written
  // any more; removing it does not follow a link.
  std::error_code ignored;
  fs::remove(dir / (std::string(temp_stem) + ".tmp"), ignored);
  // The system service's files are for its account too, as its directory says.
  const files::Readers readers = using_service_store() ? files::Readers::directory : files::Readers::owner;
  files::write_file_atomically(dir, file_name, temp_stem, json::dumps_indented(record, sysinfo::line_end()), readers);
}

// The file's JSON object, or none when the file does not exist.
std::optional<Json> read_record(const char* file_name) {
  const fs::path path = config_dir() / file_name;
  if (!fs::exists(path)) return std::nullopt;
  Json record = json::loads(files::read_file(path));
  if (!record.is_object()) throw ValueError(sysinfo::path_to_utf8(path) + " does not hold a JSON object");
  return record;
}

// Deletes the vault entry (an absent one is fine), then the file if present.
void clear_record(const std::string& account, const char* file_name) {
  try {
    vault::default_vault()->remove(SERVICE_NAME, account);
  } catch (const vault::EntryNotFound&) {
  }
  fs::remove(config_dir() / file_name);
}

// A secret from the vault; a vault that cannot be used is reported with the
// store's own message.
std::optional<std::string> fetch_secret(const std::string& account) {
  try {
    return vault::default_vault()->fetch(SERVICE_NAME, account);
  } catch (const vault::VaultError&) {
    throw ConfigError(ConfigError::Kind::vault_unavailable);
  }
}

}  // namespace

namespace {

const char* message_of(ConfigError::Kind kind) {
  switch (kind) {
    case ConfigError::Kind::not_signed_in:
      return NOT_SIGNED_IN;
    case ConfigError::Kind::credential_missing:
      return CREDENTIAL_MISSING;
    case ConfigError::Kind::vault_unavailable:
      return VAULT_UNAVAILABLE;
  }
  return VAULT_UNAVAILABLE;
}

}  // namespace

ConfigError::ConfigError(Kind kind) : std::runtime_error(message_of(kind)), _kind(kind) {}

fs::path config_dir() {
  // The system service's own directory, once a service command chose its store.
  if (auto dir = service_config_dir()) return *dir;
  if (auto dir = non_empty_env("MARROWFEN_CONNECT_CONFIG_DIR")) return sysinfo::path_from_utf8(*dir);
  return sysinfo::user_config_root() / CONFIG_DIRECTORY_NAME;
}

fs::path state_dir() {
  // The system service's own directory, when this process is the running service.
  if (auto dir = service_state_dir()) return *dir;
  return sysinfo::user_state_dir(STATE_DIRECTORY_NAME, CONFIG_DIRECTORY_NAME);
}

std::string AgentConfig::credential_key() const { return server_url + "|" + agent_id; }

std::string AgentConfig::token() const {
  auto token = fetch_secret(credential_key());
  if (!token || token->empty()) throw ConfigError(ConfigError::Kind::credential_missing);
  return *token;
}

void AgentConfig::save(const std::string& token) const {
  Json record = Json::object();
  record["server_url"] = server_url;
  record["agent_id"] = agent_id;
  record["warehouse"] = warehouse;
  record["warehouse_id"] = warehouse_id;
  record["account_email"] = account_email;
  record["role"] = role;
  write_record(record, CONFIG_FILE, CONFIG_TEMP_STEM);
  vault::default_vault()->store(SERVICE_NAME, credential_key(), token);
}

void AgentConfig::clear() const { clear_record(credential_key(), CONFIG_FILE); }

AgentConfig AgentConfig::load() {
  const auto record = read_record(CONFIG_FILE);
  if (!record) throw ConfigError(ConfigError::Kind::not_signed_in);
  // Values are taken as they stand; anything but a string is read as text.
  auto field = [&](const char* name, bool required) -> std::string {
    auto it = record->find(name);
    if (it == record->end()) {
      if (required) throw KeyError(name);
      return {};
    }
    return json::as_text(*it);
  };
  AgentConfig config;
  config.server_url = field("server_url", true);
  config.agent_id = field("agent_id", true);
  config.warehouse = field("warehouse", false);
  config.warehouse_id = field("warehouse_id", false);
  config.account_email = field("account_email", false);
  config.role = field("role", false);
  return config;
}

std::string RememberedLogin::password() const { return fetch_secret(REMEMBERED_PASSWORD_KEY).value_or(""); }

void RememberedLogin::save(const std::string& password) const {
  Json record = Json::object();
  record["email"] = email;
  record["computer_name"] = computer_name;
  write_record(record, REMEMBERED_FILE, REMEMBERED_TEMP_STEM);
  vault::default_vault()->store(SERVICE_NAME, REMEMBERED_PASSWORD_KEY, password);
}

RememberedLogin RememberedLogin::load() {
  const auto record = read_record(REMEMBERED_FILE);
  if (!record) return {};
  // A member of no value (null, false, zero, empty) reads as empty text.
  auto field = [&](const char* name) -> std::string {
    const Json& value = json::member(*record, name);
    return json::is_empty(value) ? std::string() : json::as_text(value);
  };
  return RememberedLogin{field("email"), field("computer_name")};
}

void RememberedLogin::clear() { clear_record(REMEMBERED_PASSWORD_KEY, REMEMBERED_FILE); }

}  // namespace marrowfen::config
