// Which billing pages the system browser may be sent to: only the payment
// provider's checkout and billing portal, by exact prefix. Any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "account/error.h"
#include "base/result.h"

namespace qm::account {

// Done, or internal "Quenmoor's servers sent a billing page that isn't
// Stripe's, so it wasn't opened." for a URL with white space, a control
// character or a backslash, or outside the two prefixes.
Result<void, AccountError> check_billing_url(std::string_view url);

// Opens a web address in the user's default browser; the failure's reason.
using UrlOpener = std::function<Result<void, std::string>(const std::string& url)>;

// The checked page opened with `opener`; internal "Quenmoor couldn't open
// your browser." when it fails or there is none. What it refuses is never
// handed to the opener.
Result<void, AccountError> open_billing_url(const std::string& url, const UrlOpener& opener);

}  // namespace qm::account
