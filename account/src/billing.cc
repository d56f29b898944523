/*
 * Lets a billing page reach the browser only when its URL starts with one of the two Stripe
 * prefixes. open_billing_url runs check_billing_url first, so a refused URL never gets to the
 * opener.
 */
#include "account/billing.h"

#include "base/unicode.h"

#ifndef QM_BILLING_CHECKOUT_PREFIX
#define QM_BILLING_CHECKOUT_PREFIX "https://checkout.stripe.com/"
#endif
#ifndef QM_BILLING_PORTAL_PREFIX
#define QM_BILLING_PORTAL_PREFIX "https://billing.stripe.com/"
#endif

namespace qm::account {

Result<void, AccountError> check_billing_url(std::string_view url) {
  const auto refused = [] {
    return Err(AccountError::make(
        RouterCode::internal,
        "Quenmoor's servers sent a billing page that isn't Stripe's, so it wasn't opened."));
  };
  if (!unicode::is_valid(url)) return refused();
  for (size_t i = 0; i < url.size();) {
    // Stepping by code point relies on the validity check above. A backslash is refused because
    // browsers read it as a slash.
    const char32_t c = unicode::next(url, i);
    if (unicode::is_white_space(c) || unicode::is_control(c) || c == '\\') return refused();
  }
  if (!url.starts_with(QM_BILLING_CHECKOUT_PREFIX) && !url.starts_with(QM_BILLING_PORTAL_PREFIX))
    return refused();
  return {};
}

Result<void, AccountError> open_billing_url(const std::string& url, const UrlOpener& opener) {
  QM_TRY_VOID(check_billing_url(url));
  // An empty opener is reported like one that failed, and is not called.
  if (!opener || !opener(url))
    return Err(AccountError::make(RouterCode::internal, "Quenmoor couldn't open your browser."));
  return {};
}

}  // namespace qm::account
