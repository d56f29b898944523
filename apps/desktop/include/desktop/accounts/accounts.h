// Accounts: the managed account service. This build has no account service:
// nobody signs in, and model requests reach the maker's router only through
// the access that the end-to-end tests' switch or the demonstration switch
// gives (a fixed address and token).
//
// Thread safety: immutable after construction; any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "desktop/app/channel.h"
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

  // The session state {enabled, signed_in, email, sub}: off, signed out.
  OrderedJson session_state() const;
  // The access model requests use, or null when this run has none.
  const std::shared_ptr<router::RouterAuth>& router_auth() const { return router_; }

  // With `test_harness`, QUENMOOR_TEST_ROUTER_URL naming http(s) on loopback by
  // number: that router, token QUENMOOR_TEST_ROUTER_TOKEN (or "test-token");
  // else accounts off. Both variables leave the environment either way.
  static std::shared_ptr<Accounts> for_run(bool test_harness);

 private:
  std::shared_ptr<router::RouterAuth> router_;
};

}  // namespace qm::desktop
