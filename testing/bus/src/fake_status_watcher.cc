/*
 * Plays the tray watcher on top of BusService. Bus calls reach handle on the service's thread
 * while the test changes state from its own, so the mutable state is guarded by mu_. The mutex is
 * not recursive and is released before anything is sent or another locking helper is called. A
 * property read is answered at once or, during a stall, parked and answered later by whichever
 * thread releases it. A registration is remembered so that the test can then query the item over
 * the same connection.
 */
#include "testing/bus/fake_status_watcher.h"

namespace qm::testing {
namespace {

// GDBus checks incoming calls against this description before they reach handle, which is why
// handle unpacks arguments without testing their types.
constexpr const char* kWatcherXml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)XML";

constexpr const char* kPath = "/StatusNotifierWatcher";
constexpr const char* kInterface = "org.kde.StatusNotifierWatcher";

}  // namespace

// The service's thread starts inside this initializer, so a call may arrive before the constructor
// returns. The mutex and state are declared before service_ and therefore already exist.
FakeStatusWatcher::FakeStatusWatcher(const std::string& address, bool host)
    : host_(host), service_(address, kInterface, kPath, kWatcherXml, [this](const BusCall& call) {
        handle(call);
      }) {}

// Runs while service_ is still connected, so callers with parked reads get a reply instead of
// waiting for their timeout.
FakeStatusWatcher::~FakeStatusWatcher() { release_stalled(); }

void FakeStatusWatcher::set_host(bool host) {
  {
    // The state changes before the signal goes out, so a peer that reads the property on hearing
    // it finds the new host_, unless an override is set.
    std::lock_guard lock(mu_);
    host_ = host;
  }
  service_.emit(kPath, kInterface,
                host ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", nullptr);
}

void FakeStatusWatcher::announce_host(bool host) {
  {
    std::lock_guard lock(mu_);
    host_ = host;
  }
  // The `^as` format takes a null-terminated array; this one is the empty list of invalidated
  // properties.
  const char* const kNone[] = {nullptr};
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changed, "{sv}", "IsStatusNotifierHostRegistered",
                        g_variant_new_boolean(host));
  service_.emit(kPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                g_variant_new("(sa{sv}^as)", kInterface, &changed, kNone));
}

void FakeStatusWatcher::answer_host_with(std::optional<bool> value) {
  std::lock_guard lock(mu_);
  // Sets the outer optional even when `value` is empty: an empty inner value means "answer with an
  // error", not "no override". Nothing clears it again, so later host changes don't show in Get.
  host_answer_ = value;
}

void FakeStatusWatcher::stall(bool on) {
  {
    std::lock_guard lock(mu_);
    stalled_ = on;
  }
  // The flag is cleared first, so reads arriving from here on are answered directly and the
  // release picks up all those parked before.
  if (!on) release_stalled();
}

size_t FakeStatusWatcher::stalled_calls() {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

void FakeStatusWatcher::release_stalled() {
  std::vector<std::pair<GDBusMethodInvocation*, std::string>> waiting;
  {
    // The list is taken out under the lock and answered outside it, because answer_property locks
    // mu_ itself. Values are looked up at that point, so a host change made during the stall shows
    // in the late replies.
    std::lock_guard lock(mu_);
    waiting.swap(waiting_);
  }
  for (auto& [invocation, name] : waiting) answer_property(invocation, name);
}

std::optional<std::pair<std::string, std::string>> FakeStatusWatcher::item() {
  std::lock_guard lock(mu_);
  return item_;
}

GVariant* FakeStatusWatcher::item_property(const std::string& name) {
  auto at = item();
  if (!at) return nullptr;
  GVariant* reply =
      service_.call(at->first, at->second, "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()));
  if (reply == nullptr) return nullptr;
  GVariant* value = nullptr;
  // Get replies with a variant inside a tuple. This takes a reference of its own to the inner
  // value, which outlives the reply and is the caller's to unref.
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

std::string FakeStatusWatcher::item_text(const std::string& name) {
  GVariant* value = item_property(name);
  if (value == nullptr) return "";
  // The string is copied because g_variant_get_string points into `value`, which is released next.
  // A property of another type gives the same empty text as a failed read.
  std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                             g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                         ? g_variant_get_string(value, nullptr)
                         : "";
  g_variant_unref(value);
  return text;
}

void FakeStatusWatcher::answer_property(GDBusMethodInvocation* invocation,
                                        const std::string& name) {
  GVariant* value = nullptr;
  {
    std::lock_guard lock(mu_);
    if (name == "IsStatusNotifierHostRegistered") {
      // With host_ true and no override the answer is true. After answer_host_with(false) it is
      // false, and after an empty value `answer` is empty, `value` stays null and the caller gets
      // the error below.
      const std::optional<bool> answer = host_answer_ ? *host_answer_ : std::optional<bool>(host_);
      if (answer) value = g_variant_ref_sink(g_variant_new_boolean(*answer));
    }
    if (name == "ProtocolVersion") value = g_variant_ref_sink(g_variant_new_int32(0));
  }
  // Kept outside the locked block because items_variant takes mu_ itself.
  if (name == "RegisteredStatusNotifierItems") value = g_variant_ref_sink(items_variant());
  if (value == nullptr) {
    return g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.InvalidArgs", "no such property");
  }
  // `value` was sunk, so the tuple adds its own reference and ours is dropped afterwards.
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
  g_variant_unref(value);
}

void FakeStatusWatcher::handle(const BusCall& call) {
  if (call.interface == "org.freedesktop.DBus.Properties") {
    if (call.method == "GetAll") {
      bool host;
      {
        // The lock covers just this copy, since items_variant locks mu_ again further down.
        std::lock_guard lock(mu_);
        host = host_;
      }
      GVariantBuilder all;
      g_variant_builder_init(&all, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&all, "{sv}", "IsStatusNotifierHostRegistered",
                            g_variant_new_boolean(host));
      g_variant_builder_add(&all, "{sv}", "ProtocolVersion", g_variant_new_int32(0));
      g_variant_builder_add(&all, "{sv}", "RegisteredStatusNotifierItems", items_variant());
      return g_dbus_method_invocation_return_value(call.invocation, g_variant_new("(a{sv})", &all));
    }
    const char* iface = nullptr;
    const char* name = nullptr;
    // The `&s` strings point into the call's parameters, so a parked read stores its name as a
    // std::string copy.
    g_variant_get(call.parameters, "(&s&s)", &iface, &name);
    {
      std::lock_guard lock(mu_);
      if (stalled_) {
        // Returning without a reply keeps the invocation open and leaves the service's thread free
        // for other calls.
        waiting_.emplace_back(call.invocation, name);
        return;
      }
    }
    return answer_property(call.invocation, name);
  }
  if (call.method == "RegisterStatusNotifierItem") {
    const char* what = nullptr;
    g_variant_get(call.parameters, "(&s)", &what);
    // The sender is the caller's unique name, used even when the item passes a well-known one. If
    // :1.5 registers "org.example.Item", item_ becomes {":1.5", "/StatusNotifierItem"} and the
    // signal carries ":1.5/StatusNotifierItem".
    const std::string sender = g_dbus_method_invocation_get_sender(call.invocation);
    // An item names its object path, or its bus name with the usual path.
    const std::string path = what[0] == '/' ? what : "/StatusNotifierItem";
    {
      std::lock_guard lock(mu_);
      // A single item is kept, so a later registration replaces the earlier one.
      item_ = {sender, path};
    }
    g_dbus_method_invocation_return_value(call.invocation, nullptr);
    // Sent after the reply and without a flush, so the service's thread doesn't wait for the
    // write.
    g_dbus_connection_emit_signal(service_.connection(), nullptr, kPath, kInterface,
                                  "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", (sender + path).c_str()), nullptr);
    return;
  }
  // RegisterStatusNotifierHost ends here: it is acknowledged but leaves host_ alone, as the test
  // decides whether there is a host.
  g_dbus_method_invocation_return_value(call.invocation, nullptr);
}

GVariant* FakeStatusWatcher::items_variant() {
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  std::lock_guard lock(mu_);
  // With nothing registered the result is an empty array, which the builder can form because its
  // type was given up front.
  if (item_) g_variant_builder_add(&items, "s", (item_->first + item_->second).c_str());
  return g_variant_builder_end(&items);
}

}  // namespace qm::testing
