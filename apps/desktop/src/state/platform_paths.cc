/*
 * Works out where data, logs, settings and autostart entries live, from the XDG variables or else
 * from HOME. The functions return nullopt when neither gives an absolute path, and they create no
 * folders.
 */
#include "desktop/state/platform_paths.h"

#include <cstdlib>

namespace qm::desktop {
namespace {

std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  // A relative or empty value is passed over: XDG_DATA_HOME=data with HOME=/home/u gives
  // /home/u/.local/share.
  if (value != nullptr && value[0] == '/') return std::filesystem::path(value);
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return std::nullopt;
  return std::filesystem::path(home) / fallback;
}

}  // namespace

std::optional<std::filesystem::path> app_data_dir() {
  auto base = xdg_dir("XDG_DATA_HOME", ".local/share");
  if (!base) return std::nullopt;
  return *base / "Tolvane Co";
}

std::optional<std::filesystem::path> events_db_path() {
  auto dir = app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "events.db";
}

std::optional<std::filesystem::path> logs_dir() {
  auto db = events_db_path();
  if (!db) return std::nullopt;
  // The logs sit beside events.db, so both move together when XDG_DATA_HOME changes.
  return db->parent_path() / "logs";
}

std::optional<std::filesystem::path> app_config_dir() {
  auto base = xdg_dir("XDG_CONFIG_HOME", ".config");
  if (!base) return std::nullopt;
  return *base / "tolvane-app";
}

std::optional<std::filesystem::path> autostart_dir() {
  auto base = xdg_dir("XDG_CONFIG_HOME", ".config");
  if (!base) return std::nullopt;
  return *base / "autostart";
}

}  // namespace qm::desktop
