/*
 * Checks what registering Google puts into a provider registry and what it does to the
 * process-wide record of disconnected accounts. Each test passes the fixture's hosts, keychain and
 * timer through settings(), registers into a new registry, and then either inspects the entries or
 * calls through them. Mail and calendar are one connector sharing one cached access token, which
 * the token counts in the second test depend on.
 */
#include <gtest/gtest.h>

#include "connectors_google/registration.h"
#include "google_provider_fixture.h"

namespace qm::connectors::google::google_registration_test {
namespace {

using provider_fixture::GoogleProvider;
using qm::testing::FakeGoogle;

class GoogleRegistration : public GoogleProvider {
 public:
  // Ties the registration to the fixture's own runtime and timer, so the registry's connectors
  // must not be used after the test ends.
  GoogleSettings settings() { return {hosts_, keychain_, &runtime_, timer(), nullptr}; }
};

// Both entries must be there even with no account connected, so the loop runs with an empty list
// first.
TEST_F(GoogleRegistration, TheRegistryHoldsBothBackEndsUnderGoogle) {
  for (bool with_account : {false, true}) {
    mail::ProviderRegistry registry;
    std::vector<store::ConnectedAccount> accounts;
    if (with_account) accounts.push_back(account_);
    register_google(registry, accounts, settings());
    ASSERT_EQ(registry.mail().count("google"), 1u);
    ASSERT_EQ(registry.calendar().count("google"), 1u);
    EXPECT_EQ(registry.mail().at("google")->info().id, "gmail");
    EXPECT_EQ(registry.calendar().at("google")->id(), "gcal");
    // The registry hands out two different interfaces, whose pointers cannot be compared directly.
    // Casting each to the concrete connector first shows that they are the same object.
    EXPECT_EQ(
        static_cast<void*>(dynamic_cast<GoogleConnector*>(registry.mail().at("google").get())),
        static_cast<void*>(dynamic_cast<GoogleConnector*>(registry.calendar().at("google").get())));
  }
}

TEST_F(GoogleRegistration, AnExpiredTokenIsRefreshedOncePerCall) {
  google_.put_thread("t1", {FakeGoogle::message("m1", {{"Subject", "Hi"}}, "hello")});
  mail::ProviderRegistry registry;
  register_google(registry, {account_}, settings());
  auto gmail = registry.mail().at("google");
  ASSERT_TRUE(gmail->read_thread(account_, "t1", {}).ok());
  ASSERT_EQ(google_.access_tokens().size(), 1u);
  // Google stops taking the cached token before the cache thinks it old.
  google_.http().expire_token(google_.access_tokens().back());
  auto again = gmail->read_thread(account_, "t1", {});
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(google_.access_tokens().size(), 2u);
  // One request for the first read, one refused with the old token and one repeated with the new
  // token make three.
  EXPECT_EQ(google_.count(std::string(FakeGoogle::kGmail) + "/threads/t1"), 3u);
  ASSERT_TRUE(registry.calendar().at("google")->time_zone(account_, {}).ok());
  // The calendar call reuses the token that the mail call fetched, so no third one is issued.
  EXPECT_EQ(google_.access_tokens().size(), 2u);
}

// Registering clears an account's disconnected mark only if the account is enabled, belongs to
// Google and was connected later than the recorded time. The fixture's account was connected on
// 2025-03-01, so a mark from 2024 goes, while a mark bearing that same time stays.
TEST_F(GoogleRegistration, ReconnectedAccountsLeaveTheDisconnectedRecord) {
  struct Case {
    const char* name;
    std::string recorded_at;
    bool enabled;
    std::string provider;
    bool stays;
  };
  const std::vector<Case> cases = {
      {"connected again", "2024-01-01T00:00:00Z", true, "google", false},
      {"the same connection", "2025-03-01T00:00:00Z", true, "google", true},
      {"a disabled account", "2024-01-01T00:00:00Z", false, "google", true},
      {"another provider", "2024-01-01T00:00:00Z", true, "microsoft", true},
  };
  for (const auto& c : cases) {
    store::ConnectedAccount account = account_;
    account.email = "Mixed." + random_hex(3) + "@Example.com";
    account.enabled = c.enabled;
    account.provider = c.provider;
    // The mark is made under the account's key and looked up below by the mixed-case address, so
    // both must lead to one entry.
    disconnected_google_accounts().mark(account_key(account.email), c.recorded_at);
    mail::ProviderRegistry registry;
    register_google(registry, {account}, settings());
    EXPECT_EQ(disconnected_google_accounts().contains(account.email), c.stays) << c.name;
    // The record outlives the test, so marks that were meant to stay are removed by hand.
    disconnected_google_accounts().forget(account.email);
  }
}

}  // namespace
}  // namespace qm::connectors::google::google_registration_test
