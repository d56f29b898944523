#include "desktop/accounts.h"

#include <stdlib.h>

#include <cstdio>
#include <optional>
#include <string_view>

#include "base/url.h"

namespace qm::desktop {

namespace {

constexpr const char* kRouterVar = "QUENMOOR_TEST_ROUTER_URL";
constexpr const char* kTokenVar = "QUENMOOR_TEST_ROUTER_TOKEN";

// An address of this computer by number: a name could be made to resolve
// elsewhere, and the test switch's token must never leave the computer.
bool loopback_number(const std::string& host) {
  if (host == "[::1]") return true;
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string::npos;
}

// The test switch's router as "http(s)://host:port", or none: nothing but a
// scheme, a loopback number and a port.
std::optional<std::string> test_router_address(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host ||
      !loopback_number(*parsed->host) || !parsed->username.empty() || !parsed->password.empty() ||
      parsed->query || parsed->fragment || parsed->pathname() != "/")
    return std::nullopt;
  return parsed->scheme + "://" + parsed->host_and_port();
}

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
  if (!test_harness || url.empty()) return std::make_shared<Accounts>();
  const auto address = test_router_address(url);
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
