#include "desktop/scheduler/scheduler_awake.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <optional>

namespace qm::desktop {
namespace {

constexpr int kCallTimeoutMs = 5000;

constexpr auto kOpenTimeout = std::chrono::milliseconds(kCallTimeoutMs);

// Opening a bus has no time limit of its own: a bus that accepts the
// connection and then says nothing would hold the call for ever. The open
// is given up when the run's guard goes, the pool stops, or its time is up.
GDBusConnection* open_bus(Runtime& runtime, const std::optional<std::string>& address,
                          GBusType type, const CancellationToken& token,
                          const CancellationToken& pool_stop) {
  if (token.cancelled() || pool_stop.cancelled()) return nullptr;
  GCancellable* cancellable = g_cancellable_new();
  GDBusConnection* bus = nullptr;
  {
    OnCancel released(token, [cancellable] { g_cancellable_cancel(cancellable); });
    OnCancel stopped(pool_stop, [cancellable] { g_cancellable_cancel(cancellable); });
    g_object_ref(cancellable);
    const auto timer = runtime.after(kOpenTimeout, [cancellable](const CancellationToken&) {
      g_cancellable_cancel(cancellable);
      g_object_unref(cancellable);
    });
    GError* error = nullptr;
    if (address) {
      bus = g_dbus_connection_new_for_address_sync(
          address->c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, cancellable, &error);
    } else {
      bus = g_bus_get_sync(type, cancellable, &error);
    }
    if (error != nullptr) g_error_free(error);
    // A timer that had not fired never will: its reference is ours to drop.
    if (runtime.cancel_timer(timer)) g_object_unref(cancellable);
  }
  g_object_unref(cancellable);
  return bus;
}

// The inhibitor's descriptor, or -1.
int take_idle_lock(GDBusConnection* bus) {
  GUnixFDList* fds = nullptr;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
      "Inhibit", g_variant_new("(ssss)", "idle", "Quenmoor", kAwakeWhy, "block"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr,
      &error);
  int fd = -1;
  if (reply != nullptr && fds != nullptr) {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    if (index >= 0 && index < g_unix_fd_list_get_length(fds))
      fd = g_unix_fd_list_get(fds, index, nullptr);
  }
  if (reply != nullptr) g_variant_unref(reply);
  if (fds != nullptr) g_object_unref(fds);
  if (error != nullptr) g_error_free(error);
  return fd;
}

// GNOME's power manager suspends an idle session unless its session manager
// holds an inhibitor: the cookie of one for suspend and idle, or none where
// no session manager answers.
std::optional<guint32> take_session_inhibitor(GDBusConnection* bus) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.gnome.SessionManager", "/org/gnome/SessionManager", "org.gnome.SessionManager",
      "Inhibit",
      g_variant_new("(susu)", "Quenmoor", 0u, kAwakeWhy,
                    kSessionInhibitSuspend | kSessionInhibitIdle),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
  std::optional<guint32> cookie;
  if (reply != nullptr) {
    guint32 value = 0;
    g_variant_get(reply, "(u)", &value);
    cookie = value;
    g_variant_unref(reply);
  }
  if (error != nullptr) g_error_free(error);
  return cookie;
}

void release_session_inhibitor(GDBusConnection* bus, guint32 cookie) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.gnome.SessionManager", "/org/gnome/SessionManager", "org.gnome.SessionManager",
      "Uninhibit", g_variant_new("(u)", cookie), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
      kCallTimeoutMs, nullptr, &error);
  if (reply != nullptr) g_variant_unref(reply);
  if (error != nullptr) g_error_free(error);
}

}  // namespace

AwakeGuard keep_awake(Runtime& runtime, const std::optional<std::string>& bus_address) {
  auto release = std::make_shared<CancellationSource>();
  auto token = release->token();
  runtime.spawn_long([&runtime, token, bus_address](const CancellationToken& pool_stop) {
    if (token.cancelled() || pool_stop.cancelled()) return;
    GDBusConnection* system = open_bus(runtime, bus_address, G_BUS_TYPE_SYSTEM, token, pool_stop);
    const int fd = system != nullptr ? take_idle_lock(system) : -1;
    GDBusConnection* session = open_bus(runtime, bus_address, G_BUS_TYPE_SESSION, token, pool_stop);
    const auto cookie =
        session != nullptr && !token.cancelled() ? take_session_inhibitor(session) : std::nullopt;
    // Held until the guard goes (or the runtime stops); closing the
    // descriptor is what gives login1's lock back, and the session manager
    // is told to drop its inhibitor.
    CancellationSource either;
    OnCancel a(token, [&either] { either.cancel(); });
    OnCancel b(pool_stop, [&either] { either.cancel(); });
    if (fd >= 0 || cookie) either.token().wait_for(std::chrono::hours(24 * 365));
    if (cookie) release_session_inhibitor(session, *cookie);
    if (fd >= 0) ::close(fd);
    if (session != nullptr) g_object_unref(session);
    if (system != nullptr) g_object_unref(system);
  });
  return AwakeGuard(std::move(release));
}

}  // namespace qm::desktop
