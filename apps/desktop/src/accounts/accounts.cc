/*
 * Joins the shell to the account service and to the store that keeps its values. An Accounts comes
 * either from for_run, which sets no service and at most a fixed test router, or from open, which
 * wraps a live service and hands back the Accounts it was given when none can be configured. The
 * service reads and writes through StoreAccountKv, which asks its cell for the store on each call.
 * Errors leave as strings: JSON text for the account service's own, plain text for the store's.
 */
#include "desktop/accounts/accounts.h"

#include <stdlib.h>

#include <cstdio>
#include <limits>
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

// Without a service the answer is a default SessionView and not an error, so a caller gets the
// same four keys either way; an absent email or sub is written as null.
Result<OrderedJson, std::string> Accounts::session(const CancellationToken& stop) const {
  account::SessionView view;
  if (service_) {
    auto read = service_->session_view(stop);
    if (!read) return Err(read.error().to_json());
    view = std::move(read).value();
  }
  OrderedJson v;
  v["enabled"] = view.enabled;
  v["signed_in"] = view.signed_in;
  v["email"] = view.email ? OrderedJson(*view.email) : OrderedJson(nullptr);
  v["sub"] = view.sub ? OrderedJson(*view.sub) : OrderedJson(nullptr);
  return v;
}

Result<void, std::string> Accounts::open_billing_url(const std::string& url) const {
  auto opened = account::open_billing_url(url, opener_);
  if (!opened) return Err(opened.error().to_json());
  return {};
}

// Tells three wishes apart: {} keeps the limit, {"monthlyLimitMicros": null} removes it, and a
// whole number sets it. A missing key must not be read as null, or a call about something else
// would drop the limit.
Result<account::LimitChange, std::string> monthly_limit_arg(const Json& args) {
  using account::LimitChange;
  if (!args.is_object()) return LimitChange::keep();
  const auto it = args.find("monthlyLimitMicros");
  if (it == args.end()) return LimitChange::keep();
  if (it->is_null()) return LimitChange::remove();
  // The page's JSON keeps a number's written kind: 5.0 and 1e6 read as
  // floats, and a whole number past the signed range as unsigned.
  if (it->is_number_integer() && !it->is_number_unsigned())
    return LimitChange::set(it->get<int64_t>());
  // An unsigned value is taken up to 9223372036854775807. One more would turn negative in the
  // cast, so it falls through to the error below, as do 5.0 and text.
  if (it->is_number_unsigned() &&
      it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return LimitChange::set(static_cast<int64_t>(it->get<uint64_t>()));
  return Err(account::AccountError::make(account::RouterCode::bad_request,
                                         "A monthly limit must be a whole number of micros.")
                 .to_json());
}

// Reads and clears the test variables before it decides anything, so a run without the harness
// loses them too. As it changes the environment, no other thread may be reading that at the time.
std::shared_ptr<Accounts> Accounts::for_run(bool test_harness) {
  const char* url_var = std::getenv(kRouterVar);
  const char* token_var = std::getenv(kTokenVar);
  // Copied before the unsetenv calls below, since getenv's pointers need not survive a change to
  // the environment.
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
  // The connector and Notion settings above are applied even when no router is named.
  if (!test_harness || url.empty()) return std::make_shared<Accounts>();
  const auto address = loopback_router_origin(url, true);
  if (!address) {
    std::fprintf(stderr,
                 "accounts: %s must be an http or https address of this computer, like "
                 "http://127.0.0.1:8080; model calls stay off\n",
                 kRouterVar);
    // A bad address is reported but doesn't stop the start: the run goes on as if no router had
    // been named.
    return std::make_shared<Accounts>();
  }
  return std::make_shared<Accounts>(std::make_shared<FixedRouterAuth>(*address, token));
}

std::shared_ptr<Accounts> Accounts::open(std::shared_ptr<Accounts> without,
                                         std::shared_ptr<StoreCell> cell,
                                         std::shared_ptr<keys::Keychain> keychain, Runtime& runtime,
                                         std::function<void(const Json&)> emit,
                                         account::UrlOpener opener) {
  // The same trust as the connectors' clients: the system's, or the test
  // authority's under the test switch.
  const connectors::ConnectorTrust connector = connectors::connector_trust();
  router::HttpSettings trust;
  trust.trusted_roots_pem = connector.roots_pem;
  trust.trust_problem = connector.problem;
  auto outcome = account::account_service_from_config(
      account::load_account_config(), std::move(keychain),
      std::make_shared<StoreAccountKv>(std::move(cell)), runtime, trust);
  // The service is optional, so a configuration error is only printed and the caller goes on with
  // `without`.
  if (auto* error = std::get_if<account::ConfigError>(&outcome)) {
    std::fprintf(stderr, "Quenmoor accounts are off: %s\n", error->message.c_str());
    return without;
  }
  auto* service = std::get_if<std::shared_ptr<account::AccountService>>(&outcome);
  if (service == nullptr) return without;
  (*service)->set_state_notifier([emit = std::move(emit)](account::AccountStateKind kind) {
    emit(account_state_payload(kind));
  });
  // The notifier is set before the caller gets the object, so no later change of state is missed.
  // It owns emit, and whatever emit captures must stay valid for as long as the service may call
  // it.
  return std::make_shared<Accounts>(std::move(*service), std::move(opener));
}

// Two steps can fail, getting the store and reading from it, and both come back as Err; the
// optional inside a success is kv_get's own answer, passed on unchanged.
Result<std::optional<std::string>, std::string> StoreAccountKv::get(std::string_view key) {
  auto store = cell_->handle();
  if (!store) return Err(store.error());
  auto value = (*store)->kv_get(key);
  if (!value) return Err(value.error().full_text());
  return std::move(value).value();
}

Result<void, std::string> StoreAccountKv::set(std::string_view key, std::string_view value) {
  auto store = cell_->handle();
  if (!store) return Err(store.error());
  auto done = (*store)->kv_set(key, value);
  if (!done) return Err(done.error().full_text());
  return {};
}

Result<void, std::string> StoreAccountKv::remove(std::string_view key) {
  auto store = cell_->handle();
  if (!store) return Err(store.error());
  auto done = (*store)->kv_delete(key);
  if (!done) return Err(done.error().full_text());
  return {};
}

// Writes to the store's notices, not to its key-value pairs, but gets the store and reports
// failures as the methods above do.
Result<void, std::string> StoreAccountKv::add_signed_out_notice() {
  auto store = cell_->handle();
  if (!store) return Err(store.error());
  auto done = (*store)->add_notice(store::AppNoticeKind::signed_out);
  if (!done) return Err(done.error().full_text());
  return {};
}

Json account_state_payload(account::AccountStateKind kind) {
  return Json{{"state", std::string(account::account_state_word(kind))}};
}

}  // namespace qm::desktop
