// The saved geometry of the window `main`: size, position, maximized and
// fullscreen (never visibility or decorations), kept as one JSON file in the
// application's configuration folder across runs.
#pragma once

#include <filesystem>
#include <optional>

#include "base/result.h"

namespace qm::desktop {

struct WindowState {
  int width = 0, height = 0;
  int x = 0, y = 0;
  bool maximized = false;
  bool fullscreen = false;
  bool operator==(const WindowState&) const = default;
};

// None when there is no saved state or the file does not hold a usable one.
std::optional<WindowState> load_window_state(const std::filesystem::path& file);
Result<void, std::string> save_window_state(const std::filesystem::path& file,
                                            const WindowState& state);

// The part of a monitor windows may use (without panels and docks), in
// screen coordinates.
struct WorkArea {
  int x = 0, y = 0;
  int width = 0, height = 0;
};

// Room left free around a window that fills its work area.
inline constexpr int kWorkAreaMargin = 24;

// The size and place the window opens at: the saved ones, else the default
// size centred. The size fits `area` less the margin on every side (a saved
// size from a larger monitor included) and is never below the minimum; a
// saved place that would leave the window partly off the area is moved
// into it. Without a work area only the minimum applies. The flags are kept.
WindowState fit_window(const std::optional<WindowState>& saved,
                       const std::optional<WorkArea>& area);

}  // namespace qm::desktop
