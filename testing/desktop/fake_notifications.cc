/*
 * Answers the desktop's Notify call on a bus the test owns, and records what each call carried.
 * Calls arrive through the BusService callback into handle, which unpacks the arguments, stores
 * them under the lock and wakes the waiting test before it replies. The test reads the record by
 * position and sends signals back through emit.
 */
#include "fake_notifications.h"

namespace qm::testing {
namespace {

constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)XML";

}  // namespace

// service_ is the last member, so the lock, the condition variable and the list exist before the
// first call can reach handle.
FakeNotificationService::FakeNotificationService(const std::string& address)
    : service_(address, kInterface, kPath, kIntrospection,
               [this](const BusCall& call) { handle(call); }) {}

std::optional<Shown> FakeNotificationService::wait_for_notification(
    size_t index, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mu_);
  // index counts from zero: waiting for index 1 returns once two notifications have come. The
  // caller gets a copy, so later arrivals cannot move it.
  if (!cv_.wait_for(lock, deadline, [&] { return shown_.size() > index; })) return std::nullopt;
  return shown_[index];
}

size_t FakeNotificationService::count() {
  std::lock_guard lock(mu_);
  return shown_.size();
}

void FakeNotificationService::emit(const char* signal, GVariant* params) {
  service_.emit(kPath, kInterface, signal, params);
}

void FakeNotificationService::handle(const BusCall& call) {
  const gchar *app, *icon, *summary, *body;
  guint32 replaces;
  GVariantIter* actions;
  GVariant* hints;
  gint32 timeout;
  // The &s strings are borrowed from the call's parameters, while the iterator and the hints are
  // owned here and must be released below.
  g_variant_get(call.parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                &actions, &hints, &timeout);
  Shown shown{app, summary, body, {}, 0};
  const gchar* action;
  while (g_variant_iter_next(actions, "&s", &action)) shown.actions.push_back(action);
  g_variant_iter_free(actions);
  // The lookup gives null when the hint is absent or has another type; image and pixels then stay
  // empty.
  if (GVariant* image = g_variant_lookup_value(hints, "image-data", G_VARIANT_TYPE("(iiibiiay)"))) {
    gint32 w, h, stride, bits, channels;
    gboolean alpha;
    GVariant* data;
    g_variant_get(image, "(iiibii@ay)", &w, &h, &stride, &alpha, &bits, &channels, &data);
    shown.image = {w, h, stride, alpha ? 1 : 0, bits, channels};
    gsize n = 0;
    // The bytes belong to data, so they are copied before it is released.
    const auto* bytes = static_cast<const uint8_t*>(g_variant_get_fixed_array(data, &n, 1));
    shown.pixels.assign(bytes, bytes + n);
    g_variant_unref(data);
    g_variant_unref(image);
  }
  g_variant_unref(hints);
  {
    std::lock_guard lock(mu_);
    // Ids start at 1, since zero in a Notify call means that nothing is replaced. A call that
    // names an id to replace is still appended as a new entry.
    shown.id = ++next_id_;
    shown_.push_back(shown);
    cv_.notify_all();
  }
  // Replying after the entry is stored means that a caller holding its id can already be found in
  // the list.
  g_dbus_method_invocation_return_value(call.invocation, g_variant_new("(u)", shown.id));
}

}  // namespace qm::testing
