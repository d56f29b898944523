// Finding the browser to start and readying a freshly connected one: the
// protocol commands every new browser gets before any page is opened, and
// the user agent it reports (without the headless marker a site could
// single out). Safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancellation.h"
#include "base/json.h"
#include "browser/cdp.h"
#include "browser/error.h"

namespace qm::browser {

inline constexpr std::string_view kNoBrowserInstalled =
    "The Quenmoor browser needs Google Chrome, Microsoft Edge or Chromium installed";

// An environment variable's value, or none when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_environment(const char* name);

// QUENMOOR_CHROME when it is set (even empty), taken as it is; otherwise an
// executable file named `chromium` in an absolute folder of PATH.
std::optional<std::string> find_browser_executable(
    const EnvironmentLookup& environment = process_environment);

// The `userAgent` of a Browser.getVersion result ("" when it is not text),
// every "HeadlessChrome" in it made "Chrome".
std::string browser_user_agent(const Json& version);

struct ConnectedBrowser {
  std::string user_agent;
  CdpEventStream events;  // the browser's own events
};

// The commands a new browser gets, in order; the first failure is the
// result, and nothing after it is sent.
BResult<ConnectedBrowser> set_up_connected_browser(CdpConnection& connection,
                                                   const CancellationToken& token);

}  // namespace qm::browser
