// The account service of this build: the test switch's router address is
// taken only when it names this computer, and its token never stays in the
// environment that the application's own child processes inherit.
#include "desktop/accounts/accounts.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include "base/cancellation.h"
#include "keys/keychain.h"

namespace qm::desktop {
namespace {

class AccountsForRun : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("QUENMOOR_TEST_ROUTER_URL");
    unsetenv("QUENMOOR_TEST_ROUTER_TOKEN");
    unsetenv("QUENMOOR_TEST_CA_FILE");
  }
  static void set(const char* url, const char* token) {
    setenv("QUENMOOR_TEST_ROUTER_URL", url, 1);
    setenv("QUENMOOR_TEST_ROUTER_TOKEN", token, 1);
  }
  static bool environment_clear() {
    return std::getenv("QUENMOOR_TEST_ROUTER_URL") == nullptr &&
           std::getenv("QUENMOOR_TEST_ROUTER_TOKEN") == nullptr;
  }
};

TEST_F(AccountsForRun, OnlyLoopbackNumbersOverHttpOrHttps) {
  struct Case {
    const char* text;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"https://127.0.0.1:9443", "https://127.0.0.1:9443"},
      {"http://127.9.8.7:1", "http://127.9.8.7:1"},
      {"http://[::1]:5000", "http://[::1]:5000"},
      // Numeric forms a browser reads as loopback are written out.
      {"http://127.1:80", "http://127.0.0.1"},
      {"http://0x7f000001:81", "http://127.0.0.1:81"},
      // A name may resolve anywhere; so may any other address.
      {"http://localhost:8080", std::nullopt},
      {"http://127.0.0.1.example.com:8080", std::nullopt},
      {"http://10.0.0.1:8080", std::nullopt},
      {"http://[::2]:8080", std::nullopt},
      // Only a scheme, a host and a port.
      {"ftp://127.0.0.1:21", std::nullopt},
      {"file:///tmp/router", std::nullopt},
      {"http://user:secret@127.0.0.1:8080", std::nullopt},
      {"http://127.0.0.1:8080/v1", std::nullopt},
      {"http://127.0.0.1:8080/?a=b", std::nullopt},
      {"http://127.0.0.1:8080/#top", std::nullopt},
      {"", std::nullopt},
      {"127.0.0.1:8080", std::nullopt},
      {"http://127.0.0.1:99999", std::nullopt},
  };
  for (const auto& c : cases) {
    set(c.text, "token-of-the-test");
    auto router = Accounts::for_run(true)->router_auth();
    EXPECT_EQ(router ? std::optional(router->api_base_url()) : std::nullopt, c.address) << c.text;
    EXPECT_TRUE(environment_clear()) << c.text;
  }
}

TEST_F(AccountsForRun, TheTestSwitchReachesALoopbackRouterWithTheTokenFromTheEnvironment) {
  set("http://127.0.0.1:4100/", "token-of-the-test");
  auto accounts = Accounts::for_run(true);
  ASSERT_NE(accounts->router_auth(), nullptr);
  EXPECT_EQ(accounts->router_auth()->api_base_url(), "http://127.0.0.1:4100");
  CancellationToken stop;
  auto token = accounts->router_auth()->access_token(stop);
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(*token, "token-of-the-test");
  EXPECT_TRUE(environment_clear());
  EXPECT_EQ(accounts->session({})->dump(),
            R"({"enabled":false,"signed_in":false,"email":null,"sub":null})");
}

TEST_F(AccountsForRun, AnAddressElsewhereOrNoTestSwitchLeavesAccountsOff) {
  set("http://192.168.1.20:4100", "token-of-the-test");
  EXPECT_EQ(Accounts::for_run(true)->router_auth(), nullptr);
  EXPECT_TRUE(environment_clear());
  set("http://127.0.0.1:4100", "token-of-the-test");
  EXPECT_EQ(Accounts::for_run(false)->router_auth(), nullptr);
  EXPECT_TRUE(environment_clear()) << "an ordinary run drops a token it was handed, too";
}

// An ordinary run drops the test authority's file unread. (Under the test
// switch it is read and set as the connectors' trust for the whole process,
// which the connectors' own tests check.)
TEST_F(AccountsForRun, TheTestCaFileNeverStaysInTheEnvironment) {
  setenv("QUENMOOR_TEST_CA_FILE", "/nonexistent/ca.pem", 1);
  Accounts::for_run(false);
  EXPECT_EQ(std::getenv("QUENMOOR_TEST_CA_FILE"), nullptr);
}

class AccountsOpen : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("QUENMOOR_ACCOUNT_CONFIG"); }
  std::shared_ptr<Accounts> open_with(const char* settings) {
    if (settings != nullptr)
      setenv("QUENMOOR_ACCOUNT_CONFIG", settings, 1);
    else
      unsetenv("QUENMOOR_ACCOUNT_CONFIG");
    return Accounts::open(without_, cell_, keychain_, runtime_,
                          [this](const Json& state) { states_.push_back(state); });
  }
  std::shared_ptr<Accounts> without_ = std::make_shared<Accounts>();
  std::shared_ptr<keys::MemoryKeychain> keychain_ = std::make_shared<keys::MemoryKeychain>();
  // No data folder: every store step fails with the cell's sentence.
  std::shared_ptr<StoreCell> cell_ = std::make_shared<StoreCell>(std::nullopt, keychain_);
  Runtime runtime_{1, 2};
  std::vector<Json> states_;
};

TEST_F(AccountsOpen, WithoutUsableSettingsTheRunKeepsItsOwnAccess) {
  const char* cases[] = {
      nullptr,
      "{}",
      "not json",
      R"({"region":"r","user_pool_id":"p","client_id":"c","api_base_url":"http://api.example.com"})",
  };
  for (const char* settings : cases) {
    SCOPED_TRACE(settings != nullptr ? settings : "(unset)");
    EXPECT_EQ(open_with(settings), without_);
  }
}

TEST_F(AccountsOpen, SettingsBuildTheServiceThatRouterCallsUse) {
  auto accounts = open_with(
      R"({"region":"r","user_pool_id":"p","client_id":"c","api_base_url":" https://api.example.com "})");
  ASSERT_NE(accounts->service(), nullptr);
  EXPECT_EQ(accounts->router_auth(), accounts->service());
  EXPECT_EQ(accounts->router_auth()->api_base_url(), "https://api.example.com");
  EXPECT_EQ(
      accounts->session({}).error().rfind(R"({"code":"internal","message":"The store failed: )", 0),
      0u)
      << "signed in or not is read from the store";
  auto started = accounts->service()->start_sign_in("a@example.com", {});
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().word(), "internal");
  EXPECT_EQ(started.error().message.rfind("The store failed: ", 0), 0u);
  accounts->service()->note_refusal(router::RouterCode::limit_reached);
  ASSERT_EQ(states_.size(), 1u);
  EXPECT_EQ(states_[0].dump(), R"({"state":"limit_reached"})");
}

}  // namespace
}  // namespace qm::desktop
