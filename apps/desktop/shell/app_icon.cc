#include "app_icon.h"

#include <cairo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>

namespace qm::desktop {

GdkPixbuf* draw_app_icon(int size) {
  if (size < 1 || size > 1024) return nullptr;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  const double s = size;
  // The rounded square in the accent's ink (#b93056), which keeps white
  // legible at 16 pixels.
  const double r = s * 0.22;
  cairo_new_sub_path(cr);
  cairo_arc(cr, s - r, r, r, -M_PI / 2, 0);
  cairo_arc(cr, s - r, s - r, r, 0, M_PI / 2);
  cairo_arc(cr, r, s - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0xb9 / 255.0, 0x30 / 255.0, 0x56 / 255.0);
  cairo_fill(cr);
  // The "Q": a ring and its tail.
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, std::max(1.5, s * 0.11));
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_arc(cr, s * 0.48, s * 0.46, s * 0.24, 0, 2 * M_PI);
  cairo_stroke(cr);
  cairo_move_to(cr, s * 0.58, s * 0.60);
  cairo_line_to(cr, s * 0.76, s * 0.78);
  cairo_stroke(cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
  cairo_surface_destroy(surface);
  return pixbuf;
}

GList* app_icon_list() {
  GList* list = nullptr;
  for (int size : kIconSizes) {
    if (GdkPixbuf* icon = draw_app_icon(size)) list = g_list_append(list, icon);
  }
  return list;
}

std::vector<uint8_t> app_icon_rgba(int size) {
  std::vector<uint8_t> out;
  GdkPixbuf* icon = draw_app_icon(size);
  if (icon == nullptr) return out;
  const int w = gdk_pixbuf_get_width(icon), h = gdk_pixbuf_get_height(icon);
  const int stride = gdk_pixbuf_get_rowstride(icon), channels = gdk_pixbuf_get_n_channels(icon);
  const guint8* pixels = gdk_pixbuf_read_pixels(icon);
  out.reserve(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const guint8* p =
          pixels + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * channels;
      out.insert(out.end(), {p[0], p[1], p[2], channels == 4 ? p[3] : uint8_t{255}});
    }
  }
  g_object_unref(icon);
  return out;
}

namespace {

// Whether the regular file at `path` holds exactly `length` bytes `bytes`
// (reading no further than one byte past them; never waiting on a pipe or
// following a link put in its place).
bool holds_bytes(const std::string& path, const gchar* bytes, gsize length) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  bool same =
      ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<gsize>(st.st_size) == length;
  if (same) {
    std::string held(length + 1, '\0');
    size_t got = 0;
    for (ssize_t n;
         got < held.size() && (n = ::read(fd, held.data() + got, held.size() - got)) > 0;)
      got += static_cast<size_t>(n);
    same = got == length && std::memcmp(held.data(), bytes, length) == 0;
  }
  ::close(fd);
  return same;
}

}  // namespace

bool write_icon_png(const std::string& path, int size) {
  if (path.empty()) return false;
  GdkPixbuf* icon = draw_app_icon(size);
  if (icon == nullptr) return false;
  gchar* png = nullptr;
  gsize length = 0;
  bool ok = gdk_pixbuf_save_to_buffer(icon, &png, &length, "png", nullptr, nullptr);
  g_object_unref(icon);
  // The same picture every start: a file that already holds it is left as
  // it is. Replacing it syncs it to disk first, on the main thread, before
  // the first screen; on a busy disk that took up to a second.
  if (ok && holds_bytes(path, png, length)) {
    g_free(png);
    return true;
  }
  if (ok) {
    gchar* folder = g_path_get_dirname(path.c_str());
    ok = g_mkdir_with_parents(folder, 0700) == 0 &&
         g_file_set_contents_full(path.c_str(), png, static_cast<gssize>(length),
                                  G_FILE_SET_CONTENTS_CONSISTENT, 0600, nullptr);
    g_free(folder);
  }
  g_free(png);
  return ok;
}

std::string tray_icon_path() {
  gchar* path = g_build_filename(g_get_user_cache_dir(), "tolvane-app", "tray-icon.png", nullptr);
  std::string out = path;
  g_free(path);
  return out;
}

}  // namespace qm::desktop
