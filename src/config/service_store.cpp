#include "config/service_store.h"

#include <mutex>
#include <utility>

#include "config/service_credentials.h"

namespace marrowfen::config {

namespace {

// Never destroyed: background threads may read the store while the process exits.
std::mutex& store_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::optional<ServiceStore>& chosen() {
  static auto* store = new std::optional<ServiceStore>;
  return *store;
}

}  // namespace

system_service::Locations system_service_locations() {
  return system_service::locations(SYSTEM_SERVICE_NAME, SYSTEM_SERVICE_FOLDER);
}

system_service::Advice system_service_advice() {
  return system_service::advice(SYSTEM_SERVICE_NAME, PROGRAM_NAME, SYSTEM_SERVICE_FOLDER);
}

void use_service_store(ServiceStore store) {
  vault::set_default_vault(store.credential);
  std::lock_guard lock(store_mutex());
  chosen() = std::move(store);
}

void use_user_store() {
  vault::set_default_vault(nullptr);
  std::lock_guard lock(store_mutex());
  chosen().reset();
}

bool using_service_store() {
  std::lock_guard lock(store_mutex());
  return chosen().has_value();
}

std::optional<std::filesystem::path> service_state_dir() {
  std::lock_guard lock(store_mutex());
  if (!chosen()) return std::nullopt;
  return chosen()->state_dir;
}

std::optional<std::filesystem::path> service_config_dir() {
  std::lock_guard lock(store_mutex());
  if (!chosen()) return std::nullopt;
  return chosen()->config_dir;
}

ServiceStore administrator_store(const system_service::Locations& places,
                                 std::shared_ptr<system_service::SystemService> service) {
  return ServiceStore{places.config_dir,
                      std::make_shared<SealedCredentialVault>(places.credential_file, places.credential_name,
                                                              std::move(service)),
                      std::nullopt};
}

ServiceStore running_service_store(const std::filesystem::path& credentials_dir, const std::string& credential_name,
                                   std::optional<std::filesystem::path> state_dir) {
  return ServiceStore{credentials_dir, std::make_shared<HandedOverCredentialVault>(credentials_dir, credential_name),
                      std::move(state_dir)};
}

ServiceStore running_sealed_store(const system_service::Locations& places,
                                  std::shared_ptr<system_service::SystemService> service) {
  return ServiceStore{places.config_dir,
                      std::make_shared<SealedCredentialVault>(places.credential_file, places.credential_name,
                                                              std::move(service), true),
                      places.state_dir};
}

}  // namespace marrowfen::config
