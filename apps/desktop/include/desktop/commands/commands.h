// The command bodies that need nothing beyond this folder: the fixed security
// facts, the dashboard preview and layout-check tables, and the argument
// checks of the browser hand-over. The shell adds its own (window layout,
// launch at login) when it starts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/uuid.h"
#include "browser/launch.h"
#include "desktop/commands/dispatcher.h"

namespace qm::desktop {

// The answer of `security_status`: the fixed facts, the scripts' sandbox,
// and how the browser's network is held (none before it has started), or
// why the browser cannot start on this system.
Answer security_status_answer(const std::optional<browser::NetworkIsolation>& browser_network,
                              const std::optional<std::string>& browser_start_failure = {});

// Said of the browser's network before the browser has started.
inline constexpr std::string_view kBrowserNotStarted =
    "Decided when the browser first starts: in a network namespace of its own where this system "
    "allows one, otherwise through Quenmoor's egress listener with UDP refused";

void install_builtin_bodies(Dispatcher& dispatcher);

}  // namespace qm::desktop
