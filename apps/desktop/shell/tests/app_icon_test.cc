// The icon drawn at each size: the size asked, transparent outside the
// rounded square, the accent inside it, the white "Q" on top.
#include "app_icon.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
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

// The tray's picture as a file its host loads: a PNG of the drawn icon,
// its missing folders made private, an older file replaced whole, and
// nothing written where it cannot be.
TEST(AppIcon, TrayPictureFile) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/qm-icon-test-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const fs::path file = root / "cache" / "app" / "tray-icon.png";
  ASSERT_TRUE(write_icon_png(file.string(), kTrayIcon));
  std::ofstream(file, std::ios::trunc) << "not an image";
  ASSERT_TRUE(write_icon_png(file.string(), kTrayIcon)) << "over an older file";
  // The same picture again leaves the file as it is: no write, no sync.
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  ASSERT_TRUE(write_icon_png(file.string(), kTrayIcon)) << "over the same picture";
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the same picture was written again";
  GError* error = nullptr;
  GdkPixbuf* loaded = gdk_pixbuf_new_from_file(file.c_str(), &error);
  ASSERT_NE(loaded, nullptr) << (error ? error->message : "");
  EXPECT_EQ(gdk_pixbuf_get_width(loaded), kTrayIcon);
  EXPECT_EQ(gdk_pixbuf_get_height(loaded), kTrayIcon);
  GdkPixbuf* drawn = draw_app_icon(kTrayIcon);
  for (auto [x, y] : {std::pair{0, 0}, std::pair{32, 32}, std::pair{30, 14}, std::pair{45, 47}})
    EXPECT_EQ(pixel(loaded, x, y), pixel(drawn, x, y)) << x << "," << y;
  g_object_unref(drawn);
  g_object_unref(loaded);
  struct stat st {};
  ASSERT_EQ(::stat((root / "cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u) << "a temporary file was left beside the picture";

  EXPECT_FALSE(write_icon_png("", kTrayIcon));
  EXPECT_FALSE(write_icon_png((root / "refused.png").string(), 0));
  EXPECT_FALSE(fs::exists(root / "refused.png"));
  std::ofstream(root / "plain") << "x";
  EXPECT_FALSE(write_icon_png((root / "plain" / "tray-icon.png").string(), kTrayIcon))
      << "a file where the folder should be";
  EXPECT_NE(tray_icon_path().find("/tolvane-app/tray-icon.png"), std::string::npos);
  fs::remove_all(root);
}

}  // namespace
}  // namespace qm::desktop
