// The icon drawn at each size: the size asked, transparent outside the
// rounded square, the accent inside it, the white "Q" on top.
#include "app_icon.h"

#include <gtest/gtest.h>

#include <array>
#include <utility>
#include <vector>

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

// Notifications carry the same icon as packed RGBA rows.
TEST(AppIcon, PixelsForNotifications) {
  const std::vector<uint8_t> rgba = app_icon_rgba(kNotificationIcon);
  ASSERT_EQ(rgba.size(), static_cast<size_t>(kNotificationIcon * kNotificationIcon * 4));
  GdkPixbuf* drawn = draw_app_icon(kNotificationIcon);
  for (auto [x, y] : {std::pair{24, 22}, std::pair{0, 0}, std::pair{47, 30}, std::pair{10, 40}}) {
    const size_t at = (static_cast<size_t>(y) * kNotificationIcon + x) * 4;
    const std::array<int, 4> packed = {rgba[at], rgba[at + 1], rgba[at + 2], rgba[at + 3]};
    EXPECT_EQ(packed, pixel(drawn, x, y)) << x << "," << y;
  }
  g_object_unref(drawn);
  EXPECT_TRUE(app_icon_rgba(0).empty());
}

}  // namespace
}  // namespace qm::desktop
