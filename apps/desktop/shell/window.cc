// The window `main`: close handling, its geometry (kept from its events,
// saved and restored), whether it is in front, and the waiting-chat dot.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "app_icon.h"
#include "base/log.h"
#include "desktop/app/app_config.h"
#include "desktop/notifications/notifications.h"
#include "desktop/state/platform_paths.h"
#include "shell.h"

namespace qm::desktop {
namespace {

constexpr const char* kWindowTarget = "desktop::window";

}  // namespace

// GTK's handlers for the window, each given the Shell as `data`. The event handlers return FALSE
// so that GTK's own handling goes on, except when a close is turned into a hide.
struct WindowSignals {
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    // FALSE lets GTK destroy the window. That happens when no resident_ callback is set or when it
    // says no.
    if (!self->resident_ || !self->resident_()) return FALSE;
    // Saved before hiding, because save_window_state_now() reads the live window only while it is
    // visible.
    self->save_window_state_now();
    gtk_widget_hide(GTK_WIDGET(self->window_));
    return TRUE;
  }

  static gboolean configure_event(GtkWidget*, GdkEventConfigure*, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(self->window_));
    // Size and place are taken only from a plain window. One of 900 by 700 that gets maximized
    // keeps 900 by 700 in geometry_, so there is a size to go back to after a restart.
    const bool plain =
        gdk != nullptr && (gdk_window_get_state(gdk) &
                           (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) == 0;
    if (plain) {
      gtk_window_get_size(self->window_, &self->geometry_.width, &self->geometry_.height);
      gtk_window_get_position(self->window_, &self->geometry_.x, &self->geometry_.y);
    }
    return FALSE;
  }

  static gboolean window_state_event(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    self->geometry_.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    self->geometry_.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
  }

  // Serves both "show" and "hide", so it reads the widget's state instead of assuming which signal
  // called it. The stored flag lets window_in_front() answer without calling GTK.
  static void visibility_changed(GtkWidget* widget, gpointer data) {
    static_cast<Shell*>(data)->window_visible_ = gtk_widget_get_visible(widget) != FALSE;
  }

  static void active_changed(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    self->window_active_ = gtk_window_is_active(self->window_) != FALSE;
  }

  static gboolean map_event(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Shell*>(data)->ever_mapped_ = true;
    return FALSE;
  }

  // The cleared pointer is what raise_window(), show_waiting_dot() and save_window_state_now()
  // test before touching the window. geometry_ is left as it is for a save that comes later.
  static void destroyed(GtkWidget*, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    self->window_ = nullptr;
    self->view_ = nullptr;
    self->window_visible_ = false;
    self->window_active_ = false;
  }
};

void Shell::connect_window_signals(GtkWidget* window) {
  g_signal_connect(window, "delete-event", G_CALLBACK(WindowSignals::delete_event), this);
  g_signal_connect(window, "configure-event", G_CALLBACK(WindowSignals::configure_event), this);
  g_signal_connect(window, "window-state-event", G_CALLBACK(WindowSignals::window_state_event),
                   this);
  g_signal_connect(window, "map-event", G_CALLBACK(WindowSignals::map_event), this);
  g_signal_connect(window, "destroy", G_CALLBACK(WindowSignals::destroyed), this);
  g_signal_connect(window, "show", G_CALLBACK(WindowSignals::visibility_changed), this);
  g_signal_connect(window, "hide", G_CALLBACK(WindowSignals::visibility_changed), this);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(WindowSignals::active_changed), this);
}

bool Shell::window_in_front() const { return window_visible_.load() && window_active_.load(); }

namespace {

// The work area of the monitor at (x, y), else of the primary monitor, else
// of the first; none without a display.
std::optional<WorkArea> work_area_near(const std::optional<std::pair<int, int>>& point) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkMonitor* monitor = nullptr;
  if (point) monitor = gdk_display_get_monitor_at_point(display, point->first, point->second);
  // A display may have no primary monitor, as under Wayland, so the first monitor is the last
  // resort.
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle r{};
  gdk_monitor_get_workarea(monitor, &r);
  return WorkArea{r.x, r.y, r.width, r.height};
}

}  // namespace

// Chooses a monitor from the saved window's middle, fits the saved state to that monitor's work
// area and applies the result. With nothing saved, fit_window still supplies a size, but no place
// is set.
void Shell::restore_window_state() {
  auto dir = app_config_dir();
  const std::optional<WindowState> saved =
      dir ? load_window_state(*dir / ".window-state.json") : std::nullopt;
  std::optional<std::pair<int, int>> point;
  // In 64 bits: a saved place may be anywhere in int's range.
  const auto middle = [](int at, int size) {
    // The middle tells better than the corner which monitor held the window: x = -100 with width
    // 800 gives 300. A sum past int's range is clamped, so 2147483600 with width 800 becomes
    // 2147483647 instead of overflowing.
    return int(std::clamp<int64_t>(int64_t(at) + size / 2, INT32_MIN, INT32_MAX));
  };
  if (saved) point = std::pair{middle(saved->x, saved->width), middle(saved->y, saved->height)};
  const WindowState fitted = fit_window(saved, work_area_near(point));
  // Set here so that a save made before any configure event already has a geometry to write.
  geometry_ = fitted;
  gtk_window_resize(window_, fitted.width, fitted.height);
  // A first window stays centred by the window manager.
  if (!saved) return;
  gtk_window_move(window_, fitted.x, fitted.y);
  // Maximized or fullscreen comes after the plain size and place, so that leaving that state
  // returns to them.
  if (saved->maximized) gtk_window_maximize(window_);
  if (saved->fullscreen) gtk_window_fullscreen(window_);
}

// Refreshes geometry_ from the window while it is visible, then writes it out. For a hidden window
// the values already held are written. Without a config directory nothing is saved, and a failed
// write is only logged.
void Shell::save_window_state_now() {
  auto dir = app_config_dir();
  if (!dir) return;
  // After the window is gone, the geometry its last events reported is saved.
  if (window_ != nullptr && gtk_widget_get_visible(GTK_WIDGET(window_))) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    const auto flags = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState(0);
    geometry_.maximized = (flags & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    geometry_.fullscreen = (flags & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    // A maximized or fullscreen window updates only its flags, so the file keeps the last plain
    // size and place beside them.
    if (!geometry_.maximized && !geometry_.fullscreen) {
      gtk_window_get_size(window_, &geometry_.width, &geometry_.height);
      gtk_window_get_position(window_, &geometry_.x, &geometry_.y);
    }
  }
  auto saved = save_window_state(*dir / ".window-state.json", geometry_);
  if (!saved.ok())
    log::warn(kWindowTarget, "could not save the window state", {{"error", saved.error()}});
}

void Shell::raise_window() {
  if (window_ != nullptr) {
    // The three calls cover a window that is minimized, hidden or behind others.
    gtk_window_deiconify(window_);
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present(window_);
  }
}

// Needs a live window, which show_waiting_dot() checks before calling. The window takes its own
// references to the icons, so the list and the references held here are released.
void Shell::show_app_icon() {
  GList* icons = app_icon_list();
  gtk_window_set_icon_list(window_, icons);
  g_list_free_full(icons, g_object_unref);
}

// Does nothing when the dot is already as asked. dot_shown_ changes only after the icon has been
// set, so a call that finds no memory for the canvas leaves it false and the next one tries again.
void Shell::show_waiting_dot(bool shown) {
  if (window_ == nullptr || shown == dot_shown_) return;
  if (!shown) {
    show_app_icon();
    dot_shown_ = false;
    return;
  }
  // Linux has no taskbar overlay: the dot goes on the window's own icon, in
  // the corner where the overlay would sit.
  constexpr int kIcon = 32;
  GdkPixbuf* icon = draw_app_icon(kIcon);
  GdkPixbuf* canvas = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kIcon, kIcon);
  if (canvas == nullptr) {
    if (icon != nullptr) g_object_unref(icon);
    return;
  }
  // A new pixbuf's memory is not initialised; zero makes every pixel transparent. If the app icon
  // could not be drawn, the dot then stands alone on an empty canvas.
  gdk_pixbuf_fill(canvas, 0);
  if (icon != nullptr) {
    gdk_pixbuf_composite(icon, canvas, 0, 0, kIcon, kIcon, 0, 0, 1, 1, GDK_INTERP_BILINEAR, 255);
    g_object_unref(icon);
  }
  // 16 by 16 pixels of 4 bytes are the 1024 bytes. The pixbuf uses this memory without copying it,
  // so the array lives on the heap and is deleted by the callback when the pixbuf goes.
  auto* rgba = new std::array<uint8_t, 1024>(waiting_dot_rgba());
  GdkPixbuf* dot = gdk_pixbuf_new_from_data(
      rgba->data(), GDK_COLORSPACE_RGB, TRUE, 8, 16, 16, 16 * 4,
      [](guchar*, gpointer data) { delete static_cast<std::array<uint8_t, 1024>*>(data); }, rgba);
  // The target square starts at 32 - 16 = 16 on both axes, and the offsets repeat that 16 so that
  // the dot's first pixel lands on the square's corner. With offsets of 0 the square would read
  // past the dot's 16 pixels.
  gdk_pixbuf_composite(dot, canvas, kIcon - 16, kIcon - 16, 16, 16, kIcon - 16, kIcon - 16, 1, 1,
                       GDK_INTERP_NEAREST, 255);
  g_object_unref(dot);
  gtk_window_set_icon(window_, canvas);
  g_object_unref(canvas);
  dot_shown_ = true;
}

}  // namespace qm::desktop
