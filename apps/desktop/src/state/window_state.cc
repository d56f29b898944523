/*
 * Loads and saves the main window's size, place and flags as JSON, and fits a saved or default
 * window to a work area. Loading returns nullopt for a file it can't use, and fit_window takes
 * that as no saved state. fit_window settles the size first, because the place depends on it.
 */
#include "desktop/state/window_state.h"

#include <cstdint>
#include <fstream>

#include <algorithm>

#include "base/file_ops.h"
#include "base/json.h"
#include "desktop/app/app_config.h"

namespace qm::desktop {

namespace {

// The file holds one small object; a larger one was not written by us.
constexpr uint64_t kWindowStateCap = 64 * 1024;

std::optional<int> int_field(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  // Must come before the signed read: 18446744073709551615 would turn into -1 there and pass the
  // range test.
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT32_MAX)) return std::nullopt;
  const auto value = it->get<int64_t>();
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int>(value);
}

// A missing or mistyped flag reads as false and doesn't reject the file, unlike the four numbers.
bool flag_field(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::optional<WindowState> load_window_state(const std::filesystem::path& file) {
  auto text = file_ops().read_regular(file.string(), kWindowStateCap);
  if (!text.ok()) return std::nullopt;
  Json j = Json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto main = j.find("main");
  if (main == j.end() || !main->is_object()) return std::nullopt;
  const auto width = int_field(*main, "width");
  const auto height = int_field(*main, "height");
  const auto x = int_field(*main, "x");
  const auto y = int_field(*main, "y");
  if (!width || !height || !x || !y) return std::nullopt;
  WindowState s;
  s.width = *width;
  s.height = *height;
  s.x = *x;
  s.y = *y;
  s.maximized = flag_field(*main, "maximized");
  s.fullscreen = flag_field(*main, "fullscreen");
  // Just the size must be positive. A negative x or y is kept, since a screen can lie to the left
  // of or above the main one.
  if (s.width <= 0 || s.height <= 0) return std::nullopt;
  return s;
}

Result<void, std::string> save_window_state(const std::filesystem::path& file,
                                            const WindowState& s) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return Err("could not create " + file.parent_path().string() + ": " + ec.message());
  Json j = {{"main",
             {{"width", s.width},
              {"height", s.height},
              {"x", s.x},
              {"y", s.y},
              {"maximized", s.maximized},
              {"fullscreen", s.fullscreen}}}};
  // The temporary file sits in the same folder, so the rename stays within one file system.
  auto tmp = file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << j.dump(2) << "\n";
    if (!out) return Err("could not write " + tmp.string());
  }
  // The inner scope has closed the stream by now, so its buffer is written out before the file
  // takes the target's name.
  std::filesystem::rename(tmp, file, ec);
  if (ec) return Err("could not save " + file.string() + ": " + ec.message());
  return {};
}

WindowState fit_window(const std::optional<WindowState>& saved,
                       const std::optional<WorkArea>& area) {
  WindowState w = saved.value_or(WindowState{config::kWidth, config::kHeight, 0, 0, false, false});
  // A work area too small for even the minimum window gets the minimum.
  if (area && area->width > 0 && area->height > 0) {
    // The margin is taken off both sides: if it were 20, an area 1000 wide would leave room for
    // 960.
    const int room_w = std::max(config::kMinWidth, area->width - 2 * kWorkAreaMargin);
    const int room_h = std::max(config::kMinHeight, area->height - 2 * kWorkAreaMargin);
    w.width = std::min(w.width, room_w);
    w.height = std::min(w.height, room_h);
  }
  // Applied after the upper limit, so the minimum wins. It also lifts a saved size that is too
  // small when no work area is known.
  w.width = std::max(w.width, config::kMinWidth);
  w.height = std::max(w.height, config::kMinHeight);
  // Without a usable area the place is left as saved, or at 0, 0 for the default window.
  if (!area || area->width <= 0 || area->height <= 0) return w;
  const auto place = [](int at, int size, int start, int length) {
    // A window longer than the area starts at the area's edge. Otherwise last would fall below
    // start, and std::clamp needs its bounds in order.
    if (size >= length) return start;
    // In 64 bits: a saved place from the file may be anywhere in int's range.
    const int64_t last = int64_t(start) + length - size;
    // A saved x of 1900 with width 800 in an area from 0 to 1920 gives last = 1120, so the window
    // moves to 1120 and is wholly visible.
    return int(std::clamp<int64_t>(at, start, last));
  };
  if (!saved) {
    // Centres a first window: width 800 in 1920 gives an offset of 560. The zero floor keeps a
    // window wider than the area at its left edge.
    w.x = area->x + std::max(0, (area->width - w.width) / 2);
    w.y = area->y + std::max(0, (area->height - w.height) / 2);
  } else {
    w.x = place(w.x, w.width, area->x, area->width);
    w.y = place(w.y, w.height, area->y, area->height);
  }
  return w;
}

}  // namespace qm::desktop
