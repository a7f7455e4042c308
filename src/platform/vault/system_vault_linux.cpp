// The system credential vault on Linux: the Secret Service API through
// libsecret's synchronous calls, entries in the default collection, keyed by the
// attributes "service" and "account" (secret_service_vault.h has what happens
// around each session).

#include <libsecret/secret.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/vault/secret_service_vault.h"
#include "platform/vault/vault.h"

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
  bool expired() const {
    std::lock_guard lock(_mutex);
    return _expired;
  }

 private:
  GCancellable* _cancellable;
  mutable std::mutex _mutex;
  std::condition_variable _finished_cv;
  bool _finished = false;
  bool _expired = false;
  std::thread _watch;
};

template <class T>
struct Unref {
  void operator()(T* object) const { g_object_unref(object); }
};
template <class T>
using GRef = std::unique_ptr<T, Unref<T>>;

struct AttributesUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};

std::unique_ptr<GHashTable, AttributesUnref> attributes_of(const std::string& service, const std::string& account) {
  return std::unique_ptr<GHashTable, AttributesUnref>(secret_attributes_build(
      credential_schema(), "service", service.c_str(), "account", account.c_str(), static_cast<char*>(nullptr)));
}

std::string describe(const GError* error) { return error ? error->message : "unknown error"; }

// "20 s", or "250 ms" for what is not a whole number of seconds.
std::string duration_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

// One session with the Secret Service: made with a new service proxy of its
// own, so that a session the service botched is not used again. Holds the
// process-wide call lock while it lives.
class LibsecretSession : public SecretSession {
 public:
  LibsecretSession(std::chrono::milliseconds timeout, std::chrono::milliseconds prompt_timeout)
      : _lock(call_mutex()), _timeout(timeout), _prompt_timeout(prompt_timeout) {
    _deadline.emplace(timeout);
    _require_bus();
    ErrorHolder err;
    _service.reset(
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, _cancellable(), &err.error));
    if (!_service) _fail(err.error);
    GRef<SecretCollection> collection(secret_collection_for_alias_sync(
        _service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, _cancellable(), &err.error));
    if (err.error) _fail(err.error);
    if (!collection) throw VaultError("The credential vault has no default collection.");
    if (secret_collection_get_locked(collection.get())) {
      _unlock(G_DBUS_PROXY(collection.get()));
      // The steps after the prompt have their own time.
      _deadline.emplace(timeout);
    }
    // The session's keys are agreed here; a service may botch that.
    if (!secret_service_ensure_session_sync(_service.get(), _cancellable(), &err.error)) _session_failed(err.error);
  }

  bool find(const std::string& service, const std::string& account) override {
    const auto attributes = attributes_of(service, account);
    ErrorHolder err;
    GList* items = secret_service_search_sync(_service.get(), credential_schema(), attributes.get(),
                                              SECRET_SEARCH_ALL, _cancellable(), &err.error);
    if (err.error) {
      g_list_free_full(items, g_object_unref);
      _session_failed(err.error);
    }
    if (!items) return false;
    // An unlocked match if there is one; a locked one (in another collection)
    // is unlocked as the default collection is.
    GList* chosen = items;
    for (GList* item = items; item; item = item->next) {
      if (!secret_item_get_locked(SECRET_ITEM(item->data))) {
        chosen = item;
        break;
      }
    }
    _found.reset(SECRET_ITEM(g_object_ref(chosen->data)));
    g_list_free_full(items, g_object_unref);
    if (secret_item_get_locked(_found.get())) _unlock(G_DBUS_PROXY(_found.get()));
    return true;
  }

  std::string read_found() override {
    ErrorHolder err;
    if (!secret_item_load_secret_sync(_found.get(), _cancellable(), &err.error)) _session_failed(err.error);
    SecretValue* value = secret_item_get_secret(_found.get());
    if (!value) throw SessionFailure("The credential vault sent no secret for an entry it lists.");
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string secret(bytes, length);
    secret_value_unref(value);
    return secret;
  }

  void store(const std::string& service, const std::string& account, const std::string& label,
             const std::string& secret) override {
    const auto attributes = attributes_of(service, account);
    ErrorHolder err;
    // Text as text; anything else as bytes, which KWallet would otherwise keep
    // as text, cut at the first NUL and with invalid UTF-8 replaced.
    const auto size = static_cast<gssize>(secret.size());
    const char* type = g_utf8_validate(secret.data(), size, nullptr) ? "text/plain" : "application/octet-stream";
    SecretValue* value = secret_value_new(secret.data(), size, type);
    const gboolean stored =
        secret_service_store_sync(_service.get(), credential_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                  label.c_str(), value, _cancellable(), &err.error);
    secret_value_unref(value);
    if (!stored || err.error) _session_failed(err.error);
  }

  bool clear(const std::string& service, const std::string& account) override {
    const auto attributes = attributes_of(service, account);
    ErrorHolder err;
    const gboolean removed =
        secret_service_clear_sync(_service.get(), credential_schema(), attributes.get(), _cancellable(), &err.error);
    if (err.error) _session_failed(err.error);
    return removed;
  }

 private:
  GCancellable* _cancellable() const { return _deadline->cancellable(); }

  [[noreturn]] void _timed_out() const {
    throw VaultError("The credential vault did not answer within " + duration_text(_timeout) + ".");
  }

  // A failure of the service itself: no use trying another session.
  [[noreturn]] void _fail(const GError* error) const {
    if (_deadline->expired()) _timed_out();
    throw VaultError("The credential vault failed: " + describe(error));
  }

  // A failure of this session only.
  [[noreturn]] void _session_failed(const GError* error) const {
    if (_deadline->expired()) _timed_out();
    throw SessionFailure("The credential vault failed: " + describe(error));
  }

  // Asks the service to unlock `object` (a collection or an item) and waits for
  // its prompt, if it shows one, for up to the prompt time-out; then the prompt
  // is dismissed. A dismissed or failed prompt leaves the vault unusable.
  void _unlock(GDBusProxy* object) {
    Deadline prompt(_prompt_timeout);
    ErrorHolder err;
    GList* objects = g_list_append(nullptr, object);
    GList* unlocked = nullptr;
    const gint count = secret_service_unlock_sync(_service.get(), objects, prompt.cancellable(), &unlocked, &err.error);
    g_list_free(objects);
    g_list_free_full(unlocked, g_object_unref);
    if (prompt.expired())
      throw VaultError("The credential vault's unlock prompt was not answered within " +
                       duration_text(_prompt_timeout) + ".");
    if (err.error) throw VaultError("The credential vault could not be unlocked: " + describe(err.error));
    if (count < 1) throw VaultError("The credential vault stayed locked: its unlock prompt was dismissed.");
  }

  // The session bus must be there. Failing here is immediate, not a time-out.
  void _require_bus() const {
    ErrorHolder err;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, _cancellable(), &err.error);
    if (!bus) {
      if (_deadline->expired()) _timed_out();
      throw VaultError("The credential vault is unreachable, there is no D-Bus session bus: " + describe(err.error));
    }
    // A session bus that goes away must not end the process.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);
  }

  std::unique_lock<std::mutex> _lock;
  std::chrono::milliseconds _timeout;
  std::chrono::milliseconds _prompt_timeout;
  std::optional<Deadline> _deadline;
  GRef<SecretService> _service;
  GRef<SecretItem> _found;
};

class LibsecretVault : public SecretServiceVault {
 public:
  LibsecretVault(std::chrono::milliseconds timeout, std::chrono::milliseconds prompt_timeout)
      : _timeout(timeout), _prompt_timeout(prompt_timeout) {}

 protected:
  std::unique_ptr<SecretSession> open_session() override {
    return std::make_unique<LibsecretSession>(_timeout, _prompt_timeout);
  }

  // D-Bus carries only valid UTF-8 without NUL characters.
  void check_names(const std::string& service, const std::string& account) const override {
    for (const std::string* name : {&service, &account}) {
      if (!g_utf8_validate(name->data(), static_cast<gssize>(name->size()), nullptr))
        throw VaultError("A vault service or account name is not valid UTF-8 text.");
    }
  }

 private:
  std::chrono::milliseconds _timeout;
  std::chrono::milliseconds _prompt_timeout;
};

}  // namespace

std::shared_ptr<Vault> make_system_vault(std::chrono::milliseconds timeout, std::chrono::milliseconds prompt_timeout) {
  return std::make_shared<LibsecretVault>(timeout, prompt_timeout);
}

}  // namespace marrowfen::vault
