// The system browser for sign-ins: an address handed to the desktop's
// default handler, never shown in the app's own view (where a page could
// read what the user types into the provider's form).
#pragma once

#include <string>

#include "base/result.h"

namespace qm::desktop {

// Opens `url` with GIO's default handler on the main loop and waits for its
// answer: nothing, or GIO's own words for what failed. Any thread but the
// main one.
Result<void, std::string> open_in_default_browser(const std::string& url);

}  // namespace qm::desktop
