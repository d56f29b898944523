// The toolkit's shared-memory drawing pool handed back once the window has
// stopped drawing: a picture as large as a window, drawn and dropped as each
// frame's is, leaves cairo's pool for it mapped and touched until the
// hand-back. GTK opens its display once a process, so this runs alone in
// its executable, on an X server of its own; the cases share it in order.
#include "drawing_pool.h"

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "private_x.h"

namespace qm::desktop::drawing_pool_test {
namespace {

// The shared-memory segments mapped here and their sizes in kB, as
// /proc/self/smaps lists them.
struct Segments {
  int count = 0;
  long kb = 0;
};

Segments shared_segments() {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  Segments out;
  bool in_segment = false;
  while (std::getline(smaps, line)) {
    if (line.find("/SYSV") != std::string::npos) {
      ++out.count;
      in_segment = true;
    } else if (line.rfind("Size:", 0) == 0) {
      if (in_segment) out.kb += std::strtol(line.c_str() + 5, nullptr, 10);
      in_segment = false;
    }
  }
  return out;
}

// Draws a picture of `width` x `height` into a surface on the server, as
// the window draws each frame the page sends, and drops both.
void draw_frame(GdkWindow* window, int width, int height) {
  cairo_surface_t* server =
      gdk_window_create_similar_surface(window, CAIRO_CONTENT_COLOR_ALPHA, width, height);
  cairo_surface_t* picture =
      cairo_surface_create_similar_image(server, CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(picture);
  cairo_set_source_rgb(cr, 0.2, 0.4, 0.6);
  cairo_paint(cr);
  cairo_destroy(cr);
  cr = cairo_create(server);
  cairo_set_source_surface(cr, picture, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(picture);
  cairo_surface_destroy(server);
}

// The page's picture of what is to be drawn, drawn into the window, as the
// web view draws each frame.
gboolean draw_page(GtkWidget*, cairo_t* cr, gpointer) {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
  cairo_surface_t* picture =
      cairo_surface_create_similar_image(cairo_get_target(cr), CAIRO_FORMAT_ARGB32,
                                         static_cast<int>(x2 - x1), static_cast<int>(y2 - y1));
  cairo_t* page = cairo_create(picture);
  cairo_set_source_rgb(page, 0.9, 0.9, 0.8);
  cairo_paint(page);
  cairo_destroy(page);
  cairo_set_source_surface(cr, picture, x1, y1);
  cairo_paint(cr);
  cairo_surface_destroy(picture);
  return TRUE;
}

// Runs the main loop for `span`.
void run_for(std::chrono::milliseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(5000);
  }
}

// GTK on an X server of the process's own, for each case it runs.
class DrawingPool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    x_ = new testing::PrivateX;
    gtk_ = x_->ok() && gtk_init_check(nullptr, nullptr);
  }
  static void TearDownTestSuite() { delete x_; }
  void SetUp() override {
    ASSERT_TRUE(x_->ok()) << "Xvfb did not start";
    ASSERT_TRUE(gtk_) << "GTK found no display";
  }

 private:
  static inline testing::PrivateX* x_ = nullptr;
  static inline bool gtk_ = false;
};

TEST_F(DrawingPool, HandedBackWhenNoPictureHoldsIt) {
  GtkWidget* top = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_realize(top);
  GdkWindow* window = gtk_widget_get_window(top);
  ASSERT_NE(window, nullptr);

  const Segments before = shared_segments();
  draw_frame(window, 1280, 800);
  const Segments drawn = shared_segments();
  ASSERT_GT(drawn.kb - before.kb, 4 * 1024) << "cairo drew through no shared memory here";

  hand_back_drawing_pool(window);
  const Segments after = shared_segments();
  EXPECT_LE(after.kb, before.kb) << after.count << " segments still mapped";

  // The next frame draws as before, in a pool of its own.
  draw_frame(window, 1280, 800);
  EXPECT_GT(shared_segments().kb - before.kb, 4 * 1024);
  hand_back_drawing_pool(window);
  EXPECT_LE(shared_segments().kb, before.kb);

  // And a picture still held keeps its pool: only what no picture holds goes.
  cairo_surface_t* server =
      gdk_window_create_similar_surface(window, CAIRO_CONTENT_COLOR_ALPHA, 640, 400);
  cairo_surface_t* held = cairo_surface_create_similar_image(server, CAIRO_FORMAT_ARGB32, 640, 400);
  const long held_kb = shared_segments().kb;
  ASSERT_GT(held_kb, before.kb);
  hand_back_drawing_pool(window);
  EXPECT_EQ(shared_segments().kb, held_kb);
  cairo_surface_flush(held);
  unsigned char* pixels = cairo_image_surface_get_data(held);
  ASSERT_NE(pixels, nullptr);
  pixels[0] = 7;  // still the picture's own memory
  EXPECT_EQ(pixels[0], 7);
  cairo_surface_destroy(held);
  cairo_surface_destroy(server);

  hand_back_drawing_pool(nullptr);  // no window yet: nothing to do
  gtk_widget_destroy(top);
}

TEST_F(DrawingPool, HandedBackOnceTheWindowStopsDrawing) {
  using namespace std::chrono_literals;
  const long before = shared_segments().kb;
  GtkWidget* top = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(top), 1280, 800);
  GtkWidget* area = gtk_drawing_area_new();
  g_signal_connect(area, "draw", G_CALLBACK(draw_page), nullptr);
  gtk_container_add(GTK_CONTAINER(top), area);
  constexpr auto kQuiet = 300ms;
  hand_back_drawing_pool_when_quiet(top, kQuiet);
  gtk_widget_show_all(top);

  for (int frame = 0; frame < 3; ++frame) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    gtk_widget_queue_draw(area);
    run_for(100ms);  // drawn, and not yet quiet long enough
    EXPECT_GT(shared_segments().kb - before, 4 * 1024) << "the frame drew through no pool";
  }
  run_for(kQuiet + 200ms);
  EXPECT_LE(shared_segments().kb, before) << "still held after the window stopped drawing";

  // A caret blinking on after a frame: its small draws do not keep the
  // frame's pool, only a small one of their own.
  gtk_widget_queue_draw(area);
  run_for(100ms);
  ASSERT_GT(shared_segments().kb - before, 4 * 1024);
  for (auto blinking = 0ms; blinking < kQuiet + 300ms; blinking += 50ms) {
    gtk_widget_queue_draw_area(area, 100, 100, 2, 20);
    run_for(50ms);
  }
  EXPECT_LE(shared_segments().kb - before, 512) << "the frame's pool outlived it";

  // Drawing again makes a pool again, and it goes as the first did.
  gtk_widget_queue_draw(area);
  run_for(100ms);
  EXPECT_GT(shared_segments().kb - before, 4 * 1024);
  run_for(kQuiet + 200ms);
  EXPECT_LE(shared_segments().kb, before);
  gtk_widget_destroy(top);
  run_for(kQuiet + 100ms);  // the watch ended with the window: nothing fires
}

}  // namespace
}  // namespace qm::desktop::drawing_pool_test
