// The page's light or dark appearance. It follows the desktop: the Settings
// portal's org.freedesktop.appearance color-scheme, watched while the app
// runs, or GTK's theme when the portal is missing or has no preference. The
// page may override it (core:window|set_theme) or follow again. WebKit
// derives the page's prefers-color-scheme from GTK's settings, and changes
// it live, so the scheme is applied there and the page never reloads.
//
// Threading: `ColorScheme` lives on the main thread; the portal's answers
// and signals arrive there too. The pure choice functions are safe anywhere.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::desktop {

enum class Scheme { light, dark };

// The portal's color-scheme value: 1 prefers dark, 2 prefers light; 0 (no
// preference) and values this build does not know give none.
std::optional<Scheme> portal_scheme(uint32_t value);
// A GTK theme named as a dark variant ("Adwaita-dark", "Yaru:dark") is dark.
Scheme theme_scheme(std::string_view gtk_theme_name);
// The light variant's name of a theme ("Adwaita-dark" -> "Adwaita"); the
// name itself when it is not a dark variant.
std::string light_theme_name(std::string_view gtk_theme_name);
// What the page shows: the page's own choice, else the portal's, else GTK's.
Scheme chosen_scheme(std::optional<Scheme> page, std::optional<Scheme> portal, Scheme gtk_theme);
// "light" or "dark".
const char* scheme_name(Scheme s);

class ColorScheme {
 public:
  ColorScheme() = default;
  ~ColorScheme();
  ColorScheme(const ColorScheme&) = delete;
  ColorScheme& operator=(const ColorScheme&) = delete;

  // Applies GTK's theme at once, then reads and watches the portal on the
  // session bus. Main thread, after GTK is initialised.
  void start();
  // The page's choice, or none to follow the desktop again.
  void set_page_choice(std::optional<Scheme> choice);
  Scheme shown() const { return shown_; }

 private:
  static void on_theme_name(GObject*, GParamSpec*, gpointer self);
  static void on_bus(GObject*, GAsyncResult*, gpointer self);
  static void on_read(GObject*, GAsyncResult*, gpointer self);
  static void on_setting_changed(GDBusConnection*, const char*, const char*, const char*,
                                 const char*, GVariant*, gpointer self);
  void read_portal(const char* method);
  void portal_value(GVariant* value);
  void apply();

  GtkSettings* settings_ = nullptr;
  GCancellable* cancel_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  gulong theme_handler_ = 0;
  // The desktop's GTK theme as it was given to the app, before any change
  // made here to show the light variant.
  std::string desktop_theme_;
  bool applying_ = false;
  bool tried_read_ = false;
  std::optional<Scheme> page_;
  std::optional<Scheme> portal_;
  Scheme shown_ = Scheme::light;
};

}  // namespace qm::desktop
