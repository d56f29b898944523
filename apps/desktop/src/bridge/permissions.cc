/*
 * Decides which framework operations the interface may call and which addresses may go to the
 * system's opener. Operations are looked up whole in a fixed list, and the caller's window and
 * origin must fit too; addresses are held against a few patterns by glob_matches. The two checks
 * know nothing of each other: a grant of the opener's operation says nothing about the address,
 * which opener_allows has to judge.
 */
#include "desktop/bridge/permissions.h"

#include <algorithm>
#include <array>

#include "desktop/app/app_config.h"

namespace qm::desktop {
namespace {

// The framework's default grants of its nine groups, the window theme, four
// plugin operations, and reading the clipboard's picture (WebKitGTK gives a
// page no data when the clipboard holds only an image, so a pasted
// screenshot is read by the shell).
constexpr std::array<std::string_view, 98> kGranted = {
    // application information (8)
    "core:app|name",
    "core:app|version",
    "core:app|identifier",
    "core:app|framework_version",
    "core:app|bundle_type",
    "core:app|supports_multiple_windows",
    "core:app|register_listener",
    "core:app|remove_listener",
    // events (4)
    "core:event|listen",
    "core:event|unlisten",
    "core:event|emit",
    "core:event|emit_to",
    // images (5)
    "core:image|new",
    "core:image|from_bytes",
    "core:image|from_path",
    "core:image|rgba",
    "core:image|size",
    // menus (22)
    "core:menu|new",
    "core:menu|append",
    "core:menu|prepend",
    "core:menu|insert",
    "core:menu|remove",
    "core:menu|remove_at",
    "core:menu|items",
    "core:menu|get",
    "core:menu|popup",
    "core:menu|create_default",
    "core:menu|set_as_app_menu",
    "core:menu|set_as_window_menu",
    "core:menu|set_as_windows_menu_for_nsapp",
    "core:menu|set_as_help_menu_for_nsapp",
    "core:menu|text",
    "core:menu|set_text",
    "core:menu|is_enabled",
    "core:menu|set_enabled",
    "core:menu|is_checked",
    "core:menu|set_checked",
    "core:menu|set_accelerator",
    "core:menu|set_icon",
    // paths (8)
    "core:path|resolve_directory",
    "core:path|resolve",
    "core:path|normalize",
    "core:path|join",
    "core:path|dirname",
    "core:path|extname",
    "core:path|basename",
    "core:path|is_absolute",
    // resources (1)
    "core:resources|close",
    // tray icons (12)
    "core:tray|new",
    "core:tray|get_by_id",
    "core:tray|remove_by_id",
    "core:tray|set_icon",
    "core:tray|set_menu",
    "core:tray|set_tooltip",
    "core:tray|set_title",
    "core:tray|set_visible",
    "core:tray|set_temp_dir_path",
    "core:tray|set_icon_as_template",
    "core:tray|set_icon_with_as_template",
    "core:tray|set_show_menu_on_left_click",
    // webviews (4)
    "core:webview|get_all_webviews",
    "core:webview|webview_position",
    "core:webview|webview_size",
    "core:webview|internal_toggle_devtools",
    // windows (29)
    "core:window|get_all_windows",
    "core:window|scale_factor",
    "core:window|inner_position",
    "core:window|outer_position",
    "core:window|inner_size",
    "core:window|outer_size",
    "core:window|title",
    "core:window|theme",
    "core:window|is_fullscreen",
    "core:window|is_minimized",
    "core:window|is_maximized",
    "core:window|is_focused",
    "core:window|is_decorated",
    "core:window|is_resizable",
    "core:window|is_maximizable",
    "core:window|is_minimizable",
    "core:window|is_closable",
    "core:window|is_visible",
    "core:window|is_enabled",
    "core:window|is_always_on_top",
    "core:window|current_monitor",
    "core:window|primary_monitor",
    "core:window|available_monitors",
    "core:window|monitor_from_point",
    "core:window|cursor_position",
    "core:window|activity_name",
    "core:window|scene_identifier",
    "core:window|internal_toggle_maximize",
    "core:window|set_theme",
    // plugins (5)
    "plugin:clipboard|read_image",
    "plugin:dialog|open",
    "plugin:opener|open_url",
    "plugin:process|restart",
    "plugin:updater|check",
};

constexpr std::array<std::string_view, 3> kOpenerAllow = {"https://*", "http://*", "mailto:*"};

}  // namespace

// The span points at a constant of static lifetime, so callers may keep it.
std::span<const std::string_view> granted_operations() { return kGranted; }

// Nothing returned means allowed; otherwise the result is the refusal's text, the same whichever
// of the three conditions failed. The name must match in full: "core:event|listen" is granted,
// "core:event" alone is not.
std::optional<std::string> check_operation(std::string_view operation,
                                           std::string_view window_label, bool from_app_origin) {
  const bool granted = std::find(kGranted.begin(), kGranted.end(), operation) != kGranted.end();
  if (granted && window_label == config::kMainWindow && from_app_origin) return std::nullopt;
  return "Command " + std::string(operation) + " not allowed by ACL";
}

// The pattern has to cover the whole text, not just a part of it. The loop keeps a single point to
// fall back to, the latest star, instead of recursing, so the work stays within about pattern
// length times text length.
bool glob_matches(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // The star covers nothing at first; star and mark note where to resume if that turns out too
      // short.
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // Lets the star cover one more byte and tries again behind it. With "a*bc" and "abxbc", "b"
      // fits at 1 but "c" fails on "x"; the retry at 2 fails too, and the one at 3 matches "bc" to
      // the end.
      p = star + 1;
      t = ++mark;
    } else {
      // With no star to widen, a mismatch is final.
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern left over here means the text ended too soon: "ab" doesn't match "a", while "a*" does.
  return p == pattern.size();
}

bool opener_allows(std::string_view url) {
  return std::any_of(kOpenerAllow.begin(), kOpenerAllow.end(),
                     [&](std::string_view pattern) { return glob_matches(pattern, url); });
}

}  // namespace qm::desktop
