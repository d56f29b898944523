/*
 * Turns launching at login on and off by keeping one desktop entry in the autostart folder. The
 * setting has no other store here: a present file with no line switching it off means enabled, so
 * reading and writing must agree on the same file name. Turning it on rewrites the whole entry, so
 * the executable's current path replaces an older one.
 */
#include "desktop/scheduler/autostart.h"

#include <cstring>
#include <fstream>
#include <sstream>

namespace qm::desktop {
namespace {

constexpr const char* kEntryName = "tolvane-app.desktop";

// The Exec key's quoting: the whole path in double quotes, with the four
// reserved characters escaped, and percent signs doubled.
std::string quote_exec(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    // For `$` the file gets two backslashes and then `$`: the entry's string unescaping makes one
    // backslash of them, and the Exec quoting then reads a literal `$`.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string autostart_entry(const std::filesystem::path& executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quenmoor\n"
         "Exec=" +
         quote_exec(executable.string()) +
         " --background\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Result<bool, std::string> launch_at_login_enabled(const std::filesystem::path& autostart_dir) {
  const auto path = autostart_dir / kEntryName;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    if (ec) return Err("could not look for the login item: " + ec.message());
    return false;
  }
  std::ifstream in(path);
  if (!in) return Err("could not read the login item " + path.string());
  std::string line;
  while (std::getline(in, line)) {
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

Result<void, std::string> set_launch_at_login(const std::filesystem::path& autostart_dir,
                                              const std::filesystem::path& executable,
                                              bool enabled) {
  const auto path = autostart_dir / kEntryName;
  std::error_code ec;
  if (!enabled) {
    // Removing a file that isn't there sets no error, so turning the setting off twice succeeds.
    std::filesystem::remove(path, ec);
    if (ec) return Err("could not remove the login item: " + ec.message());
    return {};
  }
  std::filesystem::create_directories(autostart_dir, ec);
  if (ec) return Err("could not create the autostart folder: " + ec.message());
  const auto tmp = autostart_dir / (std::string(kEntryName) + ".tmp");
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << autostart_entry(executable);
    // Closing flushes the buffer, so a full disk shows in the stream's state before the rename
    // puts the new entry in place.
    out.close();
    if (!out) return Err("could not write the login item " + tmp.string());
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return Err("could not save the login item: " + ec.message());
  }
  return {};
}

}  // namespace qm::desktop
