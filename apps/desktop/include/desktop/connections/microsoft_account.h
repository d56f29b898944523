// The Microsoft account of the desktop: signing in through the system
// browser, and disconnecting. A sign-in runs on the runtime's long pool for
// as long as the user takes in the browser (at most the sign-in limit),
// listening on 127.0.0.1 and ::1 at one port; its store and keychain work
// runs on blocking workers, the keychain write under the one Microsoft
// token lock, never held across the browser wait. The browser's tab is
// answered only once the account is saved and its token cached, so the tab
// never reports a connection that a later step undid.
//
// Thread safety: both operations may run at once from any number of tasks.
#pragma once

#include <memory>
#include <string>

#include "base/cancellation.h"
#include "base/result.h"
#include "base/runtime.h"
#include "connectors_common/error.h"
#include "connectors_microsoft/app.h"
#include "desktop/connections/connection_services.h"
#include "store/store.h"

namespace qm::desktop {

inline constexpr const char* kMicrosoftConnectedPage =
    "Quenmoor is connected to Microsoft. You can close this tab and return to the app.";
inline constexpr const char* kMicrosoftDeclinedPage =
    "Microsoft access was declined. You can close this tab.";
inline constexpr const char* kMicrosoftFailedPage =
    "Quenmoor couldn't finish connecting to Microsoft. Go back to the app to see why. You can "
    "close this tab.";
inline constexpr const char* kMicrosoftTimedOut =
    "timed out waiting for the browser sign-in (3 minutes). If Microsoft said your organisation "
    "needs an admin to approve Quenmoor, ask your IT admin to approve it first";

// The authorization address with its nine pairs, in Microsoft's order.
std::string microsoft_authorize_url(const connectors::microsoft::MicrosoftApp& app,
                                    const std::string& redirect_uri, const std::string& challenge,
                                    const std::string& state);

// Connects one Microsoft account: the saved account, or the sentence of the
// step that failed. Without a registration, the not-set-up sentence before
// anything is bound or opened. A failure leaves nothing before the keychain
// write, and the refresh token alone after a refused account save.
Result<store::ConnectedAccount, connectors::ConnectorError> microsoft_sign_in(
    Runtime& runtime, std::shared_ptr<store::Store> store, const ConnectionServices& services,
    const CancellationToken& stop);

// Disconnects the stored Microsoft account `account_id` (trimmed, ASCII case
// ignored): every further token for it is refused at once, its keychain
// entry and parts are deleted under the token lock and the account is
// removed. Nothing is sent to Microsoft; no registration is needed. A
// failed deletion or removal gives the account its use back.
Result<void, connectors::ConnectorError> microsoft_disconnect(Runtime& runtime,
                                                              std::shared_ptr<store::Store> store,
                                                              const ConnectionServices& services,
                                                              const std::string& account_id,
                                                              const CancellationToken& stop);

}  // namespace qm::desktop
