// Accounts: the managed account service. With account settings, the service
// signs the user in and lends its tokens to every router call; without them
// (and always under the demonstration switch) model requests reach the
// maker's router only through the access that the end-to-end tests' switch
// or the demonstration switch gives (a fixed address and token).
//
// Thread safety: immutable after construction; any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "account/billing.h"
#include "account/records.h"
#include "account/service.h"
#include "base/runtime.h"
#include "desktop/app/channel.h"
#include "desktop/state/store_cell.h"
#include "router-client/router.h"

namespace qm::desktop {

// The router at a fixed address with a fixed token; nothing to renew.
class FixedRouterAuth final : public router::RouterAuth {
 public:
  FixedRouterAuth(std::string base_url, std::string token)
      : base_(std::move(base_url)), token_(std::move(token)) {}
  std::string api_base_url() const override { return base_; }
  Result<std::string, router::RouterError> access_token(const CancellationToken&) override {
    return token_;
  }
  void token_refused(const std::string&, bool, const CancellationToken&) override {}
  void note_refusal(router::RouterCode) override {}

 private:
  std::string base_;
  std::string token_;
};

class Accounts {
 public:
  // Accounts off, no router access.
  Accounts() = default;
  explicit Accounts(std::shared_ptr<router::RouterAuth> router) : router_(std::move(router)) {}
  // Billing pages open through `opener`.
  explicit Accounts(std::shared_ptr<account::AccountService> service,
                    account::UrlOpener opener = {})
      : router_(service), service_(std::move(service)), opener_(std::move(opener)) {}

  // The account service, or null when this run has none.
  const std::shared_ptr<account::AccountService>& service() const { return service_; }

  // The session view {enabled, signed_in, email, sub} as this computer
  // knows it (no request is made), or the account error's JSON text.
  Result<OrderedJson, std::string> session(const CancellationToken& stop) const;
  // Opens a checked billing page in the default browser; the account
  // error's JSON text when it is refused or cannot be opened.
  Result<void, std::string> open_billing_url(const std::string& url) const;
  // The access model requests use, or null when this run has none.
  const std::shared_ptr<router::RouterAuth>& router_auth() const { return router_; }

  // With `test_harness`, QUENMOOR_TEST_ROUTER_URL naming http(s) on loopback by
  // number: that router, token QUENMOOR_TEST_ROUTER_TOKEN (or "test-token");
  // else accounts off. Both variables leave the environment either way.
  static std::shared_ptr<Accounts> for_run(bool test_harness);

  // The account service from the settings (after for_run, whose trust its
  // clients take), over the lazily opened store and the credential store,
  // its states sent through `emit`; `without` when settings are missing or
  // unusable (the latter said on the standard error stream).
  // Billing pages open through `opener`.
  static std::shared_ptr<Accounts> open(std::shared_ptr<Accounts> without,
                                        std::shared_ptr<StoreCell> cell,
                                        std::shared_ptr<keys::Keychain> keychain, Runtime& runtime,
                                        std::function<void(const Json&)> emit,
                                        account::UrlOpener opener = {});

 private:
  std::shared_ptr<router::RouterAuth> router_;
  std::shared_ptr<account::AccountService> service_;
  account::UrlOpener opener_;
};

// The `monthlyLimitMicros` member of a call's arguments as they came: kept
// when absent (or the arguments are no object), removed by null, set by a
// whole number in the signed 64-bit range, sign unchecked; anything else
// the bad_request JSON text "A monthly limit must be a whole number of
// micros."
Result<account::LimitChange, std::string> monthly_limit_arg(const Json& args);

// The store's key-value table through the store cell, opened on first use.
class StoreAccountKv final : public account::AccountKv {
 public:
  explicit StoreAccountKv(std::shared_ptr<StoreCell> cell) : cell_(std::move(cell)) {}
  Result<std::optional<std::string>, std::string> get(std::string_view key) override;
  Result<void, std::string> set(std::string_view key, std::string_view value) override;
  Result<void, std::string> remove(std::string_view key) override;
  Result<void, std::string> add_signed_out_notice() override;

 private:
  std::shared_ptr<StoreCell> cell_;
};

// {"state": word}, the payload of the account-state event.
Json account_state_payload(account::AccountStateKind kind);

}  // namespace qm::desktop
