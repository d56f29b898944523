// Launch at login: an XDG autostart entry, "tolvane-app.desktop" in the
// autostart folder, that starts the executable with exactly one argument,
// "--background".
//
// Plain file operations; callers run them on a blocking worker.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qm::desktop {

// The entry's text for this executable.
std::string autostart_entry(const std::filesystem::path& executable);

// Whether the entry exists and is not switched off (Hidden=true or
// X-GNOME-Autostart-enabled=false).
Result<bool, std::string> launch_at_login_enabled(const std::filesystem::path& autostart_dir);

// Writes the entry (through a temporary file and a rename) or removes it; a
// missing entry is no error when switching off.
Result<void, std::string> set_launch_at_login(const std::filesystem::path& autostart_dir,
                                              const std::filesystem::path& executable,
                                              bool enabled);

}  // namespace qm::desktop
