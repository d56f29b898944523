// The connectors' back ends a turn registers: from the connection services
// (the keychain, Google's hosts and the Microsoft settings of this run), a
// function that registers a fresh Google connector as the turn's mail and
// calendar back end "google", then, when this run has a Microsoft app
// registration, a fresh Microsoft connector as "microsoft". The
// certificates they trust are the connectors' own, set at start. Any
// thread.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "desktop/app/runtime.h"
#include "desktop/connections/google_account.h"
#include "mail/accounts.h"
#include "store/accounts.h"

namespace qm::desktop {

using RegisterBackends =
    std::function<void(mail::ProviderRegistry&, const std::vector<store::ConnectedAccount>&)>;

// None when there are no connection services (a harness without them).
RegisterBackends google_mail_backends(Runtime& runtime,
                                      std::shared_ptr<const ConnectionServices> services);

}  // namespace qm::desktop
