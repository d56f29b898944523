// The command bodies that need nothing beyond this folder: the fixed security
// facts, the dashboard preview and layout-check tables, and the argument
// checks of the browser hand-over. The shell adds its own (window layout,
// launch at login) when it starts.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/uuid.h"
#include "desktop/commands/dispatcher.h"

namespace qm::desktop {

// The fixed answer of `security_status`.
Answer security_status_answer();

void install_builtin_bodies(Dispatcher& dispatcher);

}  // namespace qm::desktop
