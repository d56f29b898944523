#include "desktop/accounts.h"

#include <cstdlib>

namespace qm::desktop {

OrderedJson Accounts::session_state() const {
  OrderedJson v;
  v["enabled"] = false;
  v["signed_in"] = false;
  v["email"] = nullptr;
  v["sub"] = nullptr;
  return v;
}

std::shared_ptr<Accounts> Accounts::for_run(bool test_harness) {
  const char* url = test_harness ? std::getenv("QUENMOOR_TEST_ROUTER_URL") : nullptr;
  if (url == nullptr || *url == '\0') return std::make_shared<Accounts>();
  const char* token = std::getenv("QUENMOOR_TEST_ROUTER_TOKEN");
  return std::make_shared<Accounts>(
      std::make_shared<FixedRouterAuth>(url, token != nullptr && *token != '\0' ? token : "test-token"));
}

}  // namespace qm::desktop
