#include "platform/notify/notify.h"

#include <gio/gio.h>

#include <cstring>

namespace marrowfen::notify {

namespace {

constexpr const char* WATCHER = "org.kde.StatusNotifierWatcher";
constexpr const char* NOTIFICATIONS = "org.freedesktop.Notifications";
constexpr const char* NOTIFICATIONS_PATH = "/org/freedesktop/Notifications";

// The reply of one method call, or none (the error dropped).
GVariant* call(GDBusConnection* bus, const char* name, const char* path, const char* interface, const char* method,
               GVariant* parameters, const char* reply_type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, name, path, interface, method, parameters,
                                                G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                                DESKTOP_ANSWER_TIMEOUT_MS, nullptr, &error);
  g_clear_error(&error);
  return reply;
}

bool watcher_runs(GDBusConnection* bus) {
  GVariant* reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", g_variant_new("(s)", WATCHER), "(b)");
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

bool server_reads_markup(GDBusConnection* bus) {
  GVariant* reply = call(bus, NOTIFICATIONS, NOTIFICATIONS_PATH, NOTIFICATIONS, "GetCapabilities", nullptr, "(as)");
  if (reply == nullptr) return false;
  bool markup = false;
  GVariantIter* capabilities = nullptr;
  g_variant_get(reply, "(as)", &capabilities);
  const gchar* capability = nullptr;
  while (g_variant_iter_next(capabilities, "&s", &capability)) {
    if (std::strcmp(capability, "body-markup") == 0) markup = true;
  }
  g_variant_iter_free(capabilities);
  g_variant_unref(reply);
  return markup;
}

}  // namespace

bool body_reads_markup() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  g_clear_error(&error);
  if (bus == nullptr) return false;
  // Qt looks for the watcher when it makes the tray icon, and sends the
  // notifications over the bus from then on; a watcher that runs without a
  // tray host yet counts, as it does for some versions of Qt.
  const bool markup = watcher_runs(bus) && server_reads_markup(bus);
  g_object_unref(bus);
  return markup;
}

}  // namespace marrowfen::notify
