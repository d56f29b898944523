// The script the core injects into the interface's top frame, before any page
// script runs. It carries this launch's bridge token in a closure, so frames
// below the top one (which never get the script) cannot sign their messages.
#pragma once

#include <string>
#include <string_view>

namespace qm::desktop {

std::string bridge_script(std::string_view token);

}  // namespace qm::desktop
