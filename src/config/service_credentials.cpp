#include "config/service_credentials.h"

#include <system_error>
#include <utility>

#include "platform/fs/durable_file.h"

namespace marrowfen::config {

namespace fs = std::filesystem;

namespace {

constexpr const char* READ_ONLY =
    "The system service's credential cannot be changed while it runs; an administrator enrols it with "
    "marrowfen-connect service pair or service login.";

// The credential's bytes, or none when there is no such file.
std::optional<std::string> read_if_present(const fs::path& file) {
  std::error_code error;
  const bool present = fs::exists(file, error);
  if (error) throw vault::VaultError("The system service's credential cannot be read: " + error.message());
  if (!present) return std::nullopt;
  try {
    return files::read_file(file);
  } catch (const fs::filesystem_error& failure) {
    throw vault::VaultError("The system service's credential cannot be read: " + failure.code().message());
  }
}

// A token written by hand with `echo … | systemd-creds encrypt` ends in a line
// end that is no part of it.
std::string without_line_end(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

SealedCredentialVault::SealedCredentialVault(fs::path file, std::string name,
                                             std::shared_ptr<system_service::SystemService> service, bool read_only)
    : _file(std::move(file)), _name(std::move(name)), _service(std::move(service)), _read_only(read_only) {}

void SealedCredentialVault::store(const std::string&, const std::string&, const std::string& secret) {
  if (_read_only) throw vault::VaultError(READ_ONLY);
  std::string sealed;
  try {
    sealed = _service->seal(_name, secret);
  } catch (const system_service::ServiceError& failure) {
    throw vault::VaultError(failure.what());
  }
  const fs::path dir = _file.parent_path();
  files::ensure_private_directory(dir);
  // For the service's account too, as its directory says (Windows).
  files::write_file_atomically(dir, _file.filename().string(), _file.filename().string(), sealed,
                               files::Readers::directory);
}

std::optional<std::string> SealedCredentialVault::fetch(const std::string&, const std::string&) {
  const auto sealed = read_if_present(_file);
  if (!sealed) return std::nullopt;
  try {
    return without_line_end(_service->unseal(_name, *sealed));
  } catch (const system_service::ServiceError& failure) {
    throw vault::VaultError(failure.what());
  }
}

void SealedCredentialVault::remove(const std::string&, const std::string&) {
  if (_read_only) throw vault::VaultError(READ_ONLY);
  std::error_code error;
  if (!fs::remove(_file, error)) {
    if (error) throw vault::VaultError("The system service's credential cannot be removed: " + error.message());
    throw vault::EntryNotFound("The system service has no credential.");
  }
}

HandedOverCredentialVault::HandedOverCredentialVault(fs::path directory, std::string name)
    : _file(std::move(directory) / std::move(name)) {}

void HandedOverCredentialVault::store(const std::string&, const std::string&, const std::string&) {
  throw vault::VaultError(READ_ONLY);
}

std::optional<std::string> HandedOverCredentialVault::fetch(const std::string&, const std::string&) {
  auto token = read_if_present(_file);
  if (!token) return std::nullopt;
  return without_line_end(std::move(*token));
}

void HandedOverCredentialVault::remove(const std::string&, const std::string&) { throw vault::VaultError(READ_ONLY); }

}  // namespace marrowfen::config
