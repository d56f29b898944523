#include "color_scheme.h"

#include <array>

#include "base/ascii.h"

namespace qm::desktop {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";
// A portal that does not answer leaves GTK's theme in place.
constexpr int kReadTimeoutMs = 3000;
constexpr std::array<std::string_view, 3> kDarkSuffixes = {"-dark", ":dark", "_dark"};

size_t dark_suffix_length(std::string_view name) {
  for (std::string_view suffix : kDarkSuffixes) {
    if (name.size() > suffix.size() &&
        ascii_iequals(name.substr(name.size() - suffix.size()), suffix))
      return suffix.size();
  }
  return 0;
}

bool cancelled(GError* error) {
  const bool was = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  g_error_free(error);
  return was;
}

}  // namespace

std::optional<Scheme> portal_scheme(uint32_t value) {
  if (value == 1) return Scheme::dark;
  if (value == 2) return Scheme::light;
  return std::nullopt;
}

Scheme theme_scheme(std::string_view gtk_theme_name) {
  return dark_suffix_length(gtk_theme_name) != 0 ? Scheme::dark : Scheme::light;
}

std::string light_theme_name(std::string_view gtk_theme_name) {
  return std::string(
      gtk_theme_name.substr(0, gtk_theme_name.size() - dark_suffix_length(gtk_theme_name)));
}

Scheme chosen_scheme(std::optional<Scheme> page, std::optional<Scheme> portal, Scheme gtk_theme) {
  if (page) return *page;
  if (portal) return *portal;
  return gtk_theme;
}

const char* scheme_name(Scheme s) { return s == Scheme::dark ? "dark" : "light"; }

ColorScheme::~ColorScheme() {
  // Answers still on their way find the cancellable cancelled and leave
  // this object alone.
  if (cancel_ != nullptr) {
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
  }
  if (bus_ != nullptr) {
    if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_object_unref(bus_);
  }
  if (settings_ != nullptr && theme_handler_ != 0)
    g_signal_handler_disconnect(settings_, theme_handler_);
}

void ColorScheme::start() {
  settings_ = gtk_settings_get_default();
  if (settings_ == nullptr) return;
  gchar* name = nullptr;
  g_object_get(settings_, "gtk-theme-name", &name, nullptr);
  desktop_theme_ = name != nullptr ? name : "";
  g_free(name);
  theme_handler_ =
      g_signal_connect(settings_, "notify::gtk-theme-name", G_CALLBACK(on_theme_name), this);
  apply();
  cancel_ = g_cancellable_new();
  g_bus_get(G_BUS_TYPE_SESSION, cancel_, on_bus, this);
}

void ColorScheme::set_page_choice(std::optional<Scheme> choice) {
  page_ = choice;
  apply();
}

void ColorScheme::on_theme_name(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<ColorScheme*>(data);
  if (self->applying_) return;  // our own change to the light variant
  gchar* name = nullptr;
  g_object_get(self->settings_, "gtk-theme-name", &name, nullptr);
  self->desktop_theme_ = name != nullptr ? name : "";
  g_free(name);
  self->apply();
}

void ColorScheme::on_bus(GObject*, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (bus == nullptr) {
    cancelled(error);  // no session bus: GTK's theme it is
    return;
  }
  auto* self = static_cast<ColorScheme*>(data);
  self->bus_ = bus;
  // Only the portal's own name may change the scheme; the bus matches the
  // sender for us.
  self->subscription_ = g_dbus_connection_signal_subscribe(
      bus, kPortal, kSettings, "SettingChanged", kPortalPath, kAppearance, G_DBUS_SIGNAL_FLAGS_NONE,
      on_setting_changed, self, nullptr);
  self->read_portal("ReadOne");
}

void ColorScheme::read_portal(const char* method) {
  g_dbus_connection_call(bus_, kPortal, kPortalPath, kSettings, method,
                         g_variant_new("(ss)", kAppearance, kColorScheme), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, kReadTimeoutMs, cancel_, on_read, this);
}

void ColorScheme::on_read(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply == nullptr) {
    if (cancelled(error)) return;
    // Portals before version 2 have only Read, which wraps the value once more.
    auto* self = static_cast<ColorScheme*>(data);
    if (!self->tried_read_) {
      self->tried_read_ = true;
      self->read_portal("Read");
    }
    return;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  static_cast<ColorScheme*>(data)->portal_value(value);
  g_variant_unref(value);
  g_variant_unref(reply);
}

void ColorScheme::on_setting_changed(GDBusConnection*, const char*, const char*, const char*,
                                     const char*, GVariant* params, gpointer data) {
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
  const char* ns = nullptr;
  const char* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(params, "(&s&sv)", &ns, &key, &value);
  if (g_strcmp0(ns, kAppearance) == 0 && g_strcmp0(key, kColorScheme) == 0) {
    static_cast<ColorScheme*>(data)->portal_value(value);
  }
  g_variant_unref(value);
}

void ColorScheme::portal_value(GVariant* value) {
  // Read's answer is a variant in a variant; anything but a number in at
  // most a few wrappings counts as no preference.
  GVariant* v = g_variant_ref(value);
  for (int depth = 0; depth < 3 && g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT); ++depth) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  portal_ = g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32) ? portal_scheme(g_variant_get_uint32(v))
                                                           : std::nullopt;
  g_variant_unref(v);
  apply();
}

void ColorScheme::apply() {
  shown_ = chosen_scheme(page_, portal_, theme_scheme(desktop_theme_));
  if (settings_ == nullptr) return;
  applying_ = true;
  // Setting the preference, even to the value it has, makes GTK read its
  // whole theme again (about 0.4 MB of the heap left behind at start).
  const gboolean dark = shown_ == Scheme::dark ? TRUE : FALSE;
  gboolean was_dark = FALSE;
  g_object_get(settings_, "gtk-application-prefer-dark-theme", &was_dark, nullptr);
  if (was_dark != dark) g_object_set(settings_, "gtk-application-prefer-dark-theme", dark, nullptr);
  // A dark theme shows dark whatever the preference says: the light choice
  // needs the theme's light variant.
  const std::string theme =
      shown_ == Scheme::light ? light_theme_name(desktop_theme_) : desktop_theme_;
  gchar* current = nullptr;
  g_object_get(settings_, "gtk-theme-name", &current, nullptr);
  if (!theme.empty() && g_strcmp0(current, theme.c_str()) != 0)
    g_object_set(settings_, "gtk-theme-name", theme.c_str(), nullptr);
  g_free(current);
  applying_ = false;
}

}  // namespace qm::desktop
