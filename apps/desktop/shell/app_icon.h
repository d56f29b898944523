// The application's icon, drawn here at whatever size the desktop asks for:
// the page's brand mark, a white "Q" on the accent colour in a rounded
// square. The window carries it in every size of kIconSizes (the window
// manager picks).
// Main thread (GTK's objects), or any thread for a pixbuf no one shares.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qm::desktop {

inline constexpr int kIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

// A new pixbuf of `size` × `size` (RGBA), or null when `size` is not 1 to 1024.
GdkPixbuf* draw_app_icon(int size);
// One pixbuf per size of kIconSizes; free with g_list_free_full(list, g_object_unref).
GList* app_icon_list();
// The icon at `size` as packed RGBA rows (not premultiplied), as
// notifications carry it; empty for a size draw_app_icon refuses.
std::vector<uint8_t> app_icon_rgba(int size);
// The size notifications carry it at (the size their services ask for).
inline constexpr int kNotificationIcon = 48;

// The icon at `size` as a PNG file at `path`, for a tray host, which loads
// the picture itself. The folder is made (mode 0700) when missing; the file
// replaces any older one in one step, so a host never reads half an image;
// a file that holds the same picture already is left as it is. False when
// it could not be written.
bool write_icon_png(const std::string& path, int size);
// Where the tray's icon is kept: the user's cache folder, which a
// demonstration has of its own. The tray names the file itself as its icon
// (no icon theme), which every host reads and GTK's own fallback tray loads.
std::string tray_icon_path();
// Hosts scale the one picture; large enough for a panel at twice its size.
inline constexpr int kTrayIcon = 64;

}  // namespace qm::desktop
