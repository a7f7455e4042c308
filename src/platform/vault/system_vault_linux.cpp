// The system credential vault on Linux: the Secret Service API through
// libsecret's synchronous calls, entries in the default collection, keyed by the
// attributes "service" and "account".

#include "platform/vault/vault.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace marrowfen::vault {
namespace {

const SecretSchema* credential_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.marrowfen.Connect.Credential";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// libsecret's singletons are shared by the whole process: one call at a time.
// Never destroyed, as threads may still use the vault while the process exits.
std::mutex& call_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error) g_error_free(error);
  }
};

// Cancels the call in progress when it outlives its time-out. The libsecret
// and D-Bus calls below watch the cancellable and fail with G_IO_ERROR_CANCELLED.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds timeout) : _cancellable(g_cancellable_new()) {
    _watch = std::thread([this, timeout] {
      std::unique_lock lock(_mutex);
      if (_finished_cv.wait_for(lock, timeout, [this] { return _finished; })) return;
      _expired = true;
      lock.unlock();
      g_cancellable_cancel(_cancellable);
    });
  }

  ~Deadline() {
    {
      std::lock_guard lock(_mutex);
      _finished = true;
    }
    _finished_cv.notify_all();
    _watch.join();
    g_object_unref(_cancellable);
  }

  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return _cancellable; }
  bool expired() {
    std::lock_guard lock(_mutex);
    return _expired;
  }

 private:
  GCancellable* _cancellable;
  std::mutex _mutex;
  std::condition_variable _finished_cv;
  bool _finished = false;
  bool _expired = false;
  std::thread _watch;
};

class SecretServiceVault : public Vault {
 public:
  explicit SecretServiceVault(std::chrono::milliseconds timeout) : _timeout(timeout) {}

  void store(const std::string& service, const std::string& account, const std::string& secret) override {
    _check_names(service, account);
    const std::string label = service + ": " + account;
    std::lock_guard lock(call_mutex());
    Deadline deadline(_timeout);
    _require_open_collection(deadline);
    ErrorHolder err;
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    const gboolean stored = secret_password_store_binary_sync(
        credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, deadline.cancellable(), &err.error,
        "service", service.c_str(), "account", account.c_str(), static_cast<char*>(nullptr));
    secret_value_unref(value);
    if (!stored || err.error) _fail(deadline, err.error);
  }

  std::optional<std::string> fetch(const std::string& service, const std::string& account) override {
    _check_names(service, account);
    std::lock_guard lock(call_mutex());
    Deadline deadline(_timeout);
    _require_open_collection(deadline);
    ErrorHolder err;
    SecretValue* value =
        secret_password_lookup_binary_sync(credential_schema(), deadline.cancellable(), &err.error, "service",
                                           service.c_str(), "account", account.c_str(), static_cast<char*>(nullptr));
    if (err.error) {
      if (value) secret_value_unref(value);
      _fail(deadline, err.error);
    }
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string secret(bytes, length);
    secret_value_unref(value);
    return secret;
  }

  void remove(const std::string& service, const std::string& account) override {
    _check_names(service, account);
    std::lock_guard lock(call_mutex());
    Deadline deadline(_timeout);
    _require_open_collection(deadline);
    ErrorHolder err;
    const gboolean removed =
        secret_password_clear_sync(credential_schema(), deadline.cancellable(), &err.error, "service",
                                   service.c_str(), "account", account.c_str(), static_cast<char*>(nullptr));
    if (err.error) _fail(deadline, err.error);
    if (!removed) throw EntryNotFound("No vault entry for account '" + account + "' of service '" + service + "'.");
  }

 private:
  // D-Bus carries only valid UTF-8 without NUL characters.
  static void _check_names(const std::string& service, const std::string& account) {
    for (const std::string* name : {&service, &account}) {
      if (!g_utf8_validate(name->data(), static_cast<gssize>(name->size()), nullptr))
        throw VaultError("A vault service or account name is not valid UTF-8 text.");
    }
  }

  [[noreturn]] void _fail(Deadline& deadline, const GError* error) const {
    if (deadline.expired())
      throw VaultError("The credential vault did not answer within " + std::to_string(_timeout.count()) + " ms.");
    throw VaultError(std::string("The credential vault failed: ") + (error ? error->message : "unknown error"));
  }

  // The session bus, the Secret Service and an unlocked default collection must
  // all be there. Checked first so that no call ever waits on an unlock prompt.
  void _require_open_collection(Deadline& deadline) const {
    ErrorHolder err;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.cancellable(), &err.error);
    if (!bus) {
      if (deadline.expired()) _fail(deadline, err.error);
      throw VaultError(std::string("The credential vault is unreachable, there is no D-Bus session bus: ") +
                       (err.error ? err.error->message : "unknown error"));
    }
    // A session bus that goes away must not end the process.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);

    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, deadline.cancellable(), &err.error);
    if (!service) _fail(deadline, err.error);
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.cancellable(), &err.error);
    g_object_unref(service);
    if (err.error) {
      if (collection) g_object_unref(collection);
      _fail(deadline, err.error);
    }
    if (!collection) throw VaultError("The credential vault has no default collection.");
    const bool locked = secret_collection_get_locked(collection);
    g_object_unref(collection);
    if (locked) throw VaultError("The credential vault's default collection is locked.");
  }

  std::chrono::milliseconds _timeout;
};

}  // namespace

std::shared_ptr<Vault> make_system_vault(std::chrono::milliseconds timeout) {
  return std::make_shared<SecretServiceVault>(timeout);
}

}  // namespace marrowfen::vault
