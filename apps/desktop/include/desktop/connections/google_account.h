// The Google account of the desktop: signing in through the system browser,
// and disconnecting. A sign-in runs on the runtime's long pool for as long
// as the user takes in the browser (at most the sign-in limit); its store
// and keychain work runs on blocking workers. The browser's tab is answered
// only once the account is saved and its token cached, so the tab never
// reports a connection that a later step undid.
//
// Thread safety: `ConnectionServices` is immutable once registered; both
// operations may run at once from any number of tasks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/cancellation.h"
#include "base/result.h"
#include "base/runtime.h"
#include "connectors_google/client_config.h"
#include "connectors_google/errors.h"
#include "keys/keychain.h"
#include "mcp/connection.h"
#include "store/store.h"

namespace qm::desktop {

using connectors::google::GoogleError;

// Opens an address in the system's default browser, never in the app's
// own view: nothing, or the opener's own words for what failed.
using BrowserOpener = std::function<Result<void, std::string>(const std::string& url)>;

// What the connection commands are given (Service::connections).
struct ConnectionServices {
  std::shared_ptr<keys::Keychain> keychain;
  connectors::google::GoogleHosts google_hosts;
  BrowserOpener open_browser;
  std::chrono::milliseconds sign_in_limit{180000};  // the browser wait and its page
  // The Notion server's shared connection; unset, the process's own.
  std::function<std::shared_ptr<mcp::McpConnection>()> notion_connection;
};

inline constexpr const char* kGoogleConnectedPage =
    "Quenmoor is connected to Google. You can close this tab and return to the app.";
inline constexpr const char* kGoogleDeclinedPage =
    "Google access was declined. You can close this tab.";
inline constexpr const char* kGoogleFailedPage =
    "Quenmoor couldn't finish connecting to Google. Go back to the app to see why. You can close "
    "this tab.";

// The nine pairs of the consent address, in Google's order.
std::string google_consent_url(const connectors::google::GoogleHosts& hosts,
                               const std::string& client_id, const std::string& redirect_uri,
                               const std::string& challenge, const std::string& state);

// Connects one Google account: the saved account, or the sentence of the
// step that failed. What a failure leaves behind is what the step allows:
// nothing before the keychain write; the refresh token alone after a
// refused account save.
Result<store::ConnectedAccount, GoogleError> google_sign_in(Runtime& runtime,
                                                            std::shared_ptr<store::Store> store,
                                                            const ConnectionServices& services,
                                                            const CancellationToken& stop);

// Disconnects the stored Google account `account_id` (trimmed, ASCII case
// ignored): every further token for it is refused at once, its refresh
// token is revoked at Google when it can be read (whatever Google answers),
// the keychain entry and its parts are deleted and the account removed.
// A failed deletion or removal gives the account its use back.
Result<void, GoogleError> google_disconnect(Runtime& runtime, std::shared_ptr<store::Store> store,
                                            const ConnectionServices& services,
                                            const std::string& account_id,
                                            const CancellationToken& stop);

}  // namespace qm::desktop
