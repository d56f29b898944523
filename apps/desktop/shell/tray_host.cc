/*
 * Holds a cached yes or no on whether a status icon host is registered, fed by D-Bus signals and
 * asynchronous property reads. The watcher's name appearing sends a question, its vanishing
 * settles on no, and a signal either settles the answer or asks again. Questions and settled
 * answers share one counter: a reply is stored only while the counter still shows the number its
 * question took. present() reads the cache and makes a blocking call only while the cache is
 * empty.
 */
#include "tray_host.h"

#include <cstring>

namespace qm::desktop {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
constexpr const char* kHostProperty = "IsStatusNotifierHostRegistered";
// Only before the watcher's first answer; a slow bus then means no host.
constexpr int kFirstAnswerTimeoutMs = 2000;

// Carries to the reply which watch asked and the counter value its question took. on_reply deletes
// it in every case, but may follow `watch` only if the call was not cancelled.
struct Query {
  TrayHostWatch* watch;
  uint64_t news;
};

GVariant* host_query() { return g_variant_new("(ss)", kWatcherInterface, kHostProperty); }

}  // namespace

// on_reply passes null here when its call failed, so an error reads as no host. The type is
// checked first because g_variant_get needs a value that fits its format.
bool host_registered_in(GVariant* reply) {
  if (reply == nullptr || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(v)"))) return false;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool present =
      g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  return present;
}

TrayHostWatch::TrayHostWatch(GDBusConnection* bus) {
  if (bus == nullptr) {
    // A settled no, not an empty state, so present() returns at once. With bus_ left null the
    // destructor has nothing to undo.
    state_ = false;
    return;
  }
  bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
  cancel_ = g_cancellable_new();
  // Subscribed before the name is watched, so no news between the first
  // answer and the subscription is lost.
  watcher_signals_ = g_dbus_connection_signal_subscribe(
      bus_, kWatcherName, kWatcherInterface, nullptr, kWatcherPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, &TrayHostWatch::on_signal, this, nullptr);
  property_signals_ = g_dbus_connection_signal_subscribe(
      bus_, kWatcherName, "org.freedesktop.DBus.Properties", "PropertiesChanged", kWatcherPath,
      kWatcherInterface, G_DBUS_SIGNAL_FLAGS_NONE, &TrayHostWatch::on_signal, this, nullptr);
  watch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                          &TrayHostWatch::on_appeared, &TrayHostWatch::on_vanished,
                                          this, nullptr);
}

TrayHostWatch::~TrayHostWatch() {
  if (bus_ == nullptr) return;
  // Replies still on their way see the cancellation and leave this alone.
  g_cancellable_cancel(cancel_);
  g_bus_unwatch_name(watch_);
  g_dbus_connection_signal_unsubscribe(bus_, watcher_signals_);
  g_dbus_connection_signal_unsubscribe(bus_, property_signals_);
  g_object_unref(cancel_);
  g_object_unref(bus_);
}

bool TrayHostWatch::present() {
  if (state_) return *state_;
  if (bus_ == nullptr) return false;
  GError* error = nullptr;
  // Blocks the caller without running the main loop, so a reply to ask() cannot be delivered
  // meanwhile. NO_AUTO_START keeps the question from launching a watcher.
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get", host_query(),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kFirstAnswerTimeoutMs, nullptr,
      &error);
  if (reply == nullptr) {
    // Unanswered, not answered "no": the question already on its way may
    // still settle it for the next close.
    g_error_free(error);
    return false;
  }
  const bool answer = host_registered_in(reply);
  g_variant_unref(reply);
  // Also outdates a question still in flight: if ask() took number 1, this makes the counter 2 and
  // the late reply is dropped.
  settle(answer);
  return answer;
}

void TrayHostWatch::settle(bool present) {
  state_ = present;
  ++news_;
}

// The question takes a new number itself, so of two in flight only the later one counts. state_
// keeps its old value until the reply arrives.
void TrayHostWatch::ask() {
  auto* query = new Query{this, ++news_};
  g_dbus_connection_call(bus_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                         host_query(), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                         cancel_, &TrayHostWatch::on_reply, query);
}

void TrayHostWatch::on_reply(GObject* bus, GAsyncResult* result, gpointer data) {
  auto* query = static_cast<Query*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  const bool cancelled =
      error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  if (error != nullptr) g_error_free(error);
  // Cancelled: the watch is gone. A watcher that cannot say reports no host.
  if (!cancelled && query->news == query->watch->news_)
    query->watch->state_ = host_registered_in(reply);
  if (reply != nullptr) g_variant_unref(reply);
  delete query;
}

void TrayHostWatch::on_appeared(GDBusConnection*, const char*, const char*, gpointer self) {
  static_cast<TrayHostWatch*>(self)->ask();
}

void TrayHostWatch::on_vanished(GDBusConnection*, const char*, gpointer self) {
  static_cast<TrayHostWatch*>(self)->settle(false);
}

void TrayHostWatch::on_signal(GDBusConnection*, const char*, const char*, const char*,
                              const char* signal, GVariant* params, gpointer self) {
  auto* watch = static_cast<TrayHostWatch*>(self);
  if (std::strcmp(signal, "StatusNotifierHostRegistered") == 0) return watch->settle(true);
  // One host leaving does not mean that none is left, so the watcher is asked instead of settling
  // on no.
  if (std::strcmp(signal, "StatusNotifierHostUnregistered") == 0) return watch->ask();
  if (std::strcmp(signal, "PropertiesChanged") != 0 ||
      !g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)")))
    return;
  GVariant* changed = nullptr;
  const char** invalidated = nullptr;
  // `changed` comes with a reference of its own. `invalidated` is a new array whose strings still
  // belong to `params`, so it is released with g_free and not g_strfreev.
  g_variant_get(params, "(&s@a{sv}^a&s)", nullptr, &changed, &invalidated);
  gboolean value = FALSE;
  // A change that carries the value settles it; one that only names the property as invalidated
  // needs a new question.
  if (g_variant_lookup(changed, kHostProperty, "b", &value)) {
    watch->settle(value != FALSE);
  } else if (invalidated != nullptr && g_strv_contains(invalidated, kHostProperty)) {
    watch->ask();
  }
  g_variant_unref(changed);
  g_free(invalidated);
}

}  // namespace qm::desktop
