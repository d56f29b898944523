#include "drawing_pool.h"

namespace qm::desktop {
namespace {

using Clock = std::chrono::steady_clock;

// What one window's watch knows: when it last drew, and whether it has
// drawn since its pool was last handed back.
struct QuietWatch {
  GtkWidget* window = nullptr;
  std::chrono::milliseconds quiet{};
  Clock::time_point last_draw{};
  bool drew = false;
  guint timer = 0;
};

gboolean on_timer(gpointer data);

void arm(QuietWatch& watch, std::chrono::milliseconds after) {
  watch.timer = g_timeout_add(static_cast<guint>(after.count()), on_timer, &watch);
}

gboolean on_timer(gpointer data) {
  auto& watch = *static_cast<QuietWatch*>(data);
  watch.timer = 0;
  const auto since =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - watch.last_draw);
  if (since < watch.quiet) {
    arm(watch, watch.quiet - since);  // it drew again meanwhile
  } else if (watch.drew) {
    watch.drew = false;
    hand_back_drawing_pool(gtk_widget_get_window(watch.window));
  }
  return G_SOURCE_REMOVE;
}

// A draw that needs a larger pool than the least cairo makes (half a MB,
// for pictures up to 64 kB); the caret's blink and a line of typing draw
// less, and must not keep a large pool held by counting as drawing.
constexpr double kLargeDrawPixels = 128.0 * 128.0;

gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto& watch = *static_cast<QuietWatch*>(data);
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
  if ((x2 - x1) * (y2 - y1) < kLargeDrawPixels) return FALSE;
  watch.last_draw = Clock::now();
  watch.drew = true;
  if (watch.timer == 0) arm(watch, watch.quiet);
  return FALSE;  // drawing goes on as it would
}

void on_destroy(GtkWidget* window, gpointer data) {
  auto* watch = static_cast<QuietWatch*>(data);
  if (watch->timer != 0) g_source_remove(watch->timer);
  g_signal_handlers_disconnect_by_data(window, watch);
  delete watch;
}

}  // namespace

void hand_back_drawing_pool(GdkWindow* window) {
  if (window == nullptr) return;
  // Every picture sent is then known to be done with: cairo frees a block
  // only once the server has read it.
  gdk_display_sync(gdk_window_get_display(window));
  // A surface on the window's server, and a small picture of its kind,
  // carved from the shared memory when cairo draws through it.
  cairo_surface_t* server =
      gdk_window_create_similar_surface(window, CAIRO_CONTENT_COLOR_ALPHA, 1, 1);
  cairo_surface_t* picture =
      cairo_surface_create_similar_image(server, CAIRO_FORMAT_ARGB32, 16, 16);
  cairo_surface_destroy(picture);
  cairo_surface_destroy(server);
}

void hand_back_drawing_pool_when_quiet(GtkWidget* window, std::chrono::milliseconds quiet) {
  auto* watch = new QuietWatch{window, quiet};
  g_signal_connect(window, "draw", G_CALLBACK(on_draw), watch);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), watch);
}

}  // namespace qm::desktop
