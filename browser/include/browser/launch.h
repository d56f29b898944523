// Finding the browser to start and readying a freshly connected one: the
// protocol commands every new browser gets before any page is opened, and
// the user agent it reports (without the headless marker a site could
// single out). Safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancellation.h"
#include "base/json.h"
#include "browser/cdp.h"
#include "browser/error.h"
#include "browser/process.h"

namespace qm::browser {

// A launch that failed on this system, and the start of the sentence that
// says why once the browser manager has it.
inline constexpr std::string_view kBrowserCouldNotStart = "the browser could not start";
inline constexpr std::string_view kBrowserCannotStartHere = "The browser cannot start here: ";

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

// Where the browser's network ends in its own namespace: the one listener
// there. Any port will do in a namespace that holds nothing else.
inline constexpr uint16_t kNamespaceProxyPort = 1080;

struct LaunchRequest {
  std::string executable;
  std::filesystem::path profile_dir;
  uint16_t proxy_port = 0;  // the egress listener on 127.0.0.1
  bool as_root = false;     // the browser's own sandbox cannot start as root
  // Try a network namespace of the browser's own first (the listener its
  // only reachable address); off, only the command line keeps the browser
  // to the listener.
  bool network_namespace = true;
  size_t max_message_bytes = cdp::kMaxMessageBytes;
};

// How the browser's network is held to the listener, for the log and the
// browser's facts.
struct NetworkIsolation {
  bool own_namespace = false;
  std::string detail;  // a sentence for the user
};

// The command line: headless, driven over the pipe pair, with every
// connection sent through the listener and nothing resolved around it, and
// the browser's own traffic (updates, background fetches, QUIC, WebRTC past
// the proxy, HTTPS upgrade probes) off.
std::vector<std::string> browser_command_line(const LaunchRequest& request);

struct LaunchedBrowser {
  std::unique_ptr<BrowserProcess> process;
  std::shared_ptr<CdpConnection> connection;
  NetworkIsolation isolation;
  int listening = -1;  // the namespace's listener, for the egress listener to serve
};

// Makes the profile folder (mode 0700) and starts the browser in it with
// `environment` (each "NAME=value"): in a network namespace of its own
// where the system allows one, else with its command line alone and UDP
// refused. A browser not run as root that is refused the namespace is not
// started: its own sandbox would be refused too.
BResult<LaunchedBrowser> launch_browser(const LaunchRequest& request,
                                        const std::vector<std::string>& environment,
                                        std::shared_ptr<CdpClock> clock);

// The application's environment as "NAME=value" texts.
std::vector<std::string> current_environment();

}  // namespace qm::browser
