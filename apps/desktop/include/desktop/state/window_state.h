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

}  // namespace qm::desktop
