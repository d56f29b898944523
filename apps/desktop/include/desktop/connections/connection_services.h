// What the connection commands are given (Service::connections): the
// keychain, each provider's addresses, the system browser, the limit of a
// browser sign-in, and the Notion server's connection. Immutable once
// registered; any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "connectors_google/client_config.h"
#include "connectors_microsoft/app.h"
#include "keys/keychain.h"
#include "mcp/connection.h"

namespace qm::desktop {

// Opens an address in the system's default browser, never in the app's
// own view: nothing, or the opener's own words for what failed.
using BrowserOpener = std::function<Result<void, std::string>(const std::string& url)>;

struct ConnectionServices {
  std::shared_ptr<keys::Keychain> keychain;
  connectors::google::GoogleHosts google_hosts;
  connectors::microsoft::MicrosoftSettings microsoft =
      connectors::microsoft::build_microsoft_settings();
  BrowserOpener open_browser;
  std::chrono::milliseconds sign_in_limit{180000};  // the browser wait and its page
  // The Notion server's shared connection; unset, the process's own.
  std::function<std::shared_ptr<mcp::McpConnection>()> notion_connection;
};

}  // namespace qm::desktop
