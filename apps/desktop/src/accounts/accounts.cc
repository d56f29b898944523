#include "desktop/accounts/accounts.h"

#include <stdlib.h>

#include <cstdio>
#include <optional>
#include <string_view>

#include "connectors_common/http.h"
#include "desktop/accounts/loopback_router.h"
#include "mcp/definition.h"

namespace qm::desktop {

namespace {

constexpr const char* kRouterVar = "QUENMOOR_TEST_ROUTER_URL";
constexpr const char* kTokenVar = "QUENMOOR_TEST_ROUTER_TOKEN";

}  // namespace

OrderedJson Accounts::session_state() const {
  OrderedJson v;
  v["enabled"] = false;
  v["signed_in"] = false;
  v["email"] = nullptr;
  v["sub"] = nullptr;
  return v;
}

std::shared_ptr<Accounts> Accounts::for_run(bool test_harness) {
  const char* url_var = std::getenv(kRouterVar);
  const char* token_var = std::getenv(kTokenVar);
  const std::string url = url_var != nullptr ? url_var : "";
  const std::string token = token_var != nullptr && *token_var != '\0' ? token_var : "test-token";
  // The processes this one starts (WebKit's among them) never see the token.
  unsetenv(kRouterVar);
  unsetenv(kTokenVar);
  // The connectors trust a test authority only under the test switch; the
  // variable is gone from the environment either way.
  connectors::configure_connector_trust(connectors::connector_trust_from_environment(test_harness));
  // So too the test run's Notion endpoint and pinned catalogue.
  if (auto problem = mcp::apply_notion_test_settings(test_harness))
    std::fprintf(stderr, "notion: %s\n", problem->c_str());
  if (!test_harness || url.empty()) return std::make_shared<Accounts>();
  const auto address = loopback_router_origin(url, true);
  if (!address) {
    std::fprintf(stderr,
                 "accounts: %s must be an http or https address of this computer, like "
                 "http://127.0.0.1:8080; model calls stay off\n",
                 kRouterVar);
    return std::make_shared<Accounts>();
  }
  return std::make_shared<Accounts>(std::make_shared<FixedRouterAuth>(*address, token));
}

}  // namespace qm::desktop
