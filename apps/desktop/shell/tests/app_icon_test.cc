// The icon drawn at each size: the size asked, transparent outside the
// rounded square, the accent inside it, the white "Q" on top.
#include "app_icon.h"

#include <gtest/gtest.h>

#include <array>

namespace qm::desktop {
namespace {

std::array<int, 4> pixel(GdkPixbuf* p, int x, int y) {
  const guchar* row = gdk_pixbuf_get_pixels(p) + y * gdk_pixbuf_get_rowstride(p);
  const guchar* px = row + x * gdk_pixbuf_get_n_channels(p);
  return {px[0], px[1], px[2], px[3]};
}

TEST(AppIcon, EverySizeAsked) {
  for (int size : kIconSizes) {
    GdkPixbuf* icon = draw_app_icon(size);
    ASSERT_NE(icon, nullptr) << size;
    EXPECT_EQ(gdk_pixbuf_get_width(icon), size);
    EXPECT_EQ(gdk_pixbuf_get_height(icon), size);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
    EXPECT_EQ(pixel(icon, 0, 0)[3], 0) << "the corner is outside the rounded square, size " << size;
    // Inside the Q: the accent (#b93056), give or take the smoothing of small sizes.
    const auto inside = pixel(icon, size / 2, size / 2);
    EXPECT_NEAR(inside[0], 0xb9, 12) << size;
    EXPECT_NEAR(inside[1], 0x30, 12) << size;
    EXPECT_NEAR(inside[2], 0x56, 12) << size;
    EXPECT_EQ(inside[3], 255) << size;
    // The top of the ring.
    const auto ring = pixel(icon, size * 48 / 100, size * 22 / 100);
    EXPECT_GT(ring[0], 200) << size;
    EXPECT_GT(ring[1], 150) << size;
    g_object_unref(icon);
  }
  EXPECT_EQ(draw_app_icon(0), nullptr);
  EXPECT_EQ(draw_app_icon(1025), nullptr);
  GList* list = app_icon_list();
  EXPECT_EQ(g_list_length(list), std::size(kIconSizes));
  g_list_free_full(list, g_object_unref);
}

}  // namespace
}  // namespace qm::desktop
