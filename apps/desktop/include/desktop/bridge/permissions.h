// Which of the desktop layer's own operations the page may call. The 104
// program commands are not checked here; every other operation a page asks
// for ("core:window|theme", "plugin:opener|open_url", ...) must be granted to
// the window `main` for the application's own origin, and the link opener is
// further limited to https, http and mailto addresses.
//
// Pure functions over constant tables; safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm::desktop {

// The 98 granted operations.
std::span<const std::string_view> granted_operations();

// None when the window may call the operation from the application's origin;
// else the refusal "Command <operation> not allowed by ACL".
std::optional<std::string> check_operation(std::string_view operation,
                                           std::string_view window_label, bool from_app_origin);

// Whether the opener may open `url`: at least one allow pattern matches the
// whole URL ("https://*", "http://*", "mailto:*") and no deny pattern does.
bool opener_allows(std::string_view url);

// Glob over a whole text: `*` matches any run of characters, `?` one.
bool glob_matches(std::string_view pattern, std::string_view text);

}  // namespace qm::desktop
