// Which billing pages the system browser may be sent to: only the payment
// provider's checkout and billing portal, by exact prefix. Pure; any thread.
#pragma once

#include <string_view>

#include "account/error.h"
#include "base/result.h"

namespace qm::account {

// Done, or internal "Quenmoor's servers sent a billing page that isn't
// Stripe's, so it wasn't opened." for a URL with white space, a control
// character or a backslash, or outside the two prefixes.
Result<void, AccountError> check_billing_url(std::string_view url);

}  // namespace qm::account
