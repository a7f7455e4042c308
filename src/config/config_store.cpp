#include "config/config_store.h"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/errors/errors.h"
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

[[noreturn]] void throw_os_error(const std::string& what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

#ifndef _WIN32
// Creates each missing directory of `dir` owner-only, as the XDG rules ask of a
// configuration home: other local users learn nothing of which account and
// service this computer is enrolled with. Directories that exist keep their mode.
void create_private_directories(const fs::path& dir) {
  std::error_code ignored;
  if (dir.empty() || fs::is_directory(dir, ignored)) return;
  const fs::path parent = dir.parent_path();
  if (parent != dir) create_private_directories(parent);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw_os_error("cannot create directory", dir, errno);
}

void write_all(int fd, const std::string& text, const fs::path& path) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw_os_error("cannot write file", path, errno);
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

// Makes a rename inside `dir` survive a crash.
void sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_os_error("cannot open directory", dir, errno);
  const int synced = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  // Some file systems cannot flush a directory at all; the rename stands.
  if (synced != 0 && error != EINVAL && error != ENOTSUP) throw_os_error("cannot flush directory to disk", dir, error);
}

// Writes `text` to a temporary file of this save's own (created exclusively,
// owner-only, never through a symlink), flushes it to the disk, moves it over
// `file_name` and flushes the directory. Two saves at once each finish whole;
// the later rename wins. A failure removes the temporary file.
void write_file_atomically(const fs::path& dir, const char* file_name, const char* temp_stem,
                           const std::string& text) {
  std::string temp = (dir / (std::string(temp_stem) + "-XXXXXX.tmp")).string();
  const int fd = ::mkostemps(temp.data(), 4, O_CLOEXEC);
  if (fd < 0) throw_os_error("cannot create file", temp, errno);
  try {
    write_all(fd, text, temp);
    if (::fsync(fd) != 0) throw_os_error("cannot flush file to disk", temp, errno);
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    throw_os_error("cannot write file", temp, error);
  }
  if (::rename(temp.c_str(), (dir / file_name).c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    throw_os_error("cannot move file into place", dir / file_name, error);
  }
  sync_directory(dir);
}

// Creates the configuration directory and replaces the record's file in one
// step: readers see the old file or the new one, never a part.
void write_record(const Json& record, const char* file_name, const char* temp_stem) {
  const fs::path dir = config_dir();
  create_private_directories(dir);
  // The single temporary name of earlier versions: never read, and never written
  // any more; unlinking it does not follow a symlink.
  ::unlink((dir / (std::string(temp_stem) + ".tmp")).c_str());
  write_file_atomically(dir, file_name, temp_stem, json::dumps_indented(record, sysinfo::line_end()));
}
#else
void write_durably(const fs::path& path, const std::string& text) {
  std::FILE* file = ::_wfopen(path.c_str(), L"wb");
  if (!file) throw_os_error("cannot create file", path, errno);
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size() && std::fflush(file) == 0 &&
                       ::_commit(::_fileno(file)) == 0;
  const int error = errno;
  std::fclose(file);
  if (!written) throw_os_error("cannot write file", path, error);
}

// Creates the configuration directory, writes the record to the temporary file
// and moves it over the real one in one step: readers see the old file or the
// new one, never a part.
void write_record(const Json& record, const char* file_name, const char* temp_stem) {
  const fs::path dir = config_dir();
  fs::create_directories(dir);
  const fs::path temp = dir / (std::string(temp_stem) + ".tmp");
  write_durably(temp, json::dumps_indented(record, sysinfo::line_end()));
  fs::rename(temp, dir / file_name);
}
#endif

// The whole file as bytes.
std::string read_bytes(const fs::path& path) {
#ifdef _WIN32
  std::FILE* file = ::_wfopen(path.c_str(), L"rb");
#else
  std::FILE* file = std::fopen(path.c_str(), "rb");
#endif
  if (!file) throw_os_error("cannot open file", path, errno);
  std::string bytes;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) bytes.append(buffer, got);
  const bool failed = std::ferror(file) != 0;
  const int error = errno;
  std::fclose(file);
  if (failed) throw_os_error("cannot read file", path, error);
  return bytes;
}

// The file's JSON object, or none when the file does not exist.
std::optional<Json> read_record(const char* file_name) {
  const fs::path path = config_dir() / file_name;
  if (!fs::exists(path)) return std::nullopt;
  Json record = json::loads(read_bytes(path));
  if (!record.is_object()) throw ValueError(path.string() + " does not hold a JSON object");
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
    throw ConfigError(VAULT_UNAVAILABLE);
  }
}

}  // namespace

fs::path config_dir() {
  if (auto dir = non_empty_env("MARROWFEN_CONNECT_CONFIG_DIR")) return fs::path(*dir);
#if defined(_WIN32)
  // An empty APPDATA counts as not set: it would put the directory under the
  // working directory.
  const auto appdata = non_empty_env("APPDATA");
  const fs::path root = appdata ? fs::path(*appdata) : sysinfo::home_dir();
#elif defined(__APPLE__)
  const fs::path root = sysinfo::home_dir() / "Library" / "Application Support";
#else
  const auto xdg = non_empty_env("XDG_CONFIG_HOME");
  const fs::path root = xdg ? fs::path(*xdg) : sysinfo::home_dir() / ".config";
#endif
  return root / CONFIG_DIRECTORY_NAME;
}

std::string AgentConfig::credential_key() const { return server_url + "|" + agent_id; }

std::string AgentConfig::token() const {
  auto token = fetch_secret(credential_key());
  if (!token || token->empty()) throw ConfigError(CREDENTIAL_MISSING);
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
  if (!record) throw ConfigError(NOT_SIGNED_IN);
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
