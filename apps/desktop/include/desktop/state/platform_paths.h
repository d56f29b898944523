// Where the desktop application keeps its files on Linux: the application
// data folder ($XDG_DATA_HOME, default ~/.local/share, joined with
// "Tolvane Co"), its logs folder, and the configuration folder of the
// identifier ($XDG_CONFIG_HOME, default ~/.config, joined with "tolvane-app").
#pragma once

#include <filesystem>
#include <optional>

namespace qm::desktop {

// None when neither the XDG variable nor $HOME is set.
std::optional<std::filesystem::path> app_data_dir();
std::optional<std::filesystem::path> events_db_path();
std::optional<std::filesystem::path> logs_dir();
std::optional<std::filesystem::path> app_config_dir();
// $XDG_CONFIG_HOME/autostart (default ~/.config/autostart).
std::optional<std::filesystem::path> autostart_dir();

}  // namespace qm::desktop
