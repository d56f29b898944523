// The Microsoft command tests' fixture: the command fixture with the fake
// Microsoft over TLS as both Microsoft hosts, its app as the registration,
// an in-memory keychain, and the test browser opening each authorization
// address on a thread of its own, as the system's browser would.
#pragma once

#include <future>

#include "commands_fixture.h"
#include "connectors_common/http.h"
#include "connectors_microsoft/state.h"
#include "desktop/commands/command_views.h"
#include "desktop/connections/microsoft_account.h"
#include "fake_microsoft/fake_microsoft.h"
#include "opener/opener.h"

namespace qm::desktop::microsoft_testing {

namespace microsoft = connectors::microsoft;
using qm::testing::FakeMicrosoft;
using qm::testing::OpenedPage;

class MicrosoftCommandsTest : public command_testing::CommandsTest {
 public:
  void SetUp() override {
    command_testing::CommandsTest::SetUp();
    connectors::configure_connector_trust({qm::testing::shared_test_certificates().ca_pem, {}});
    services_ = connections_;
    services_->keychain = keychain_;
    services_->microsoft.client_id = FakeMicrosoft::kClientId;
    services_->microsoft.authority = fake_.base_url() + microsoft::kAuthorityPath;
    services_->microsoft.graph_root = fake_.base_url() + microsoft::kGraphPath;
    // The browser opens on a thread of the test's own, as the system's would.
    services_->open_browser = [this](const std::string& url) -> Result<void, std::string> {
      if (!browser_opens_) return {};
      std::lock_guard lock(mu_);
      pages_.push_back(std::async(std::launch::async, [this, url] {
        auto page = qm::testing::open_in_test_browser(url, fake_.ca_pem(), alter_, via_);
        // What the sign-in had done by the time the tab got its page.
        saved_at_page_ = microsoft::microsoft_accounts(db()).size();
        return page;
      }));
      return {};
    };
    services_->sign_in_limit = std::chrono::milliseconds(20000);
  }
  void TearDown() override {
    for (auto& page : pages_)
      if (page.valid()) page.wait();
    for (const auto& a : ids_used()) {
      microsoft::forget_token(a);
      microsoft::disconnected_microsoft_accounts().forget(a);
    }
    command_testing::CommandsTest::TearDown();
  }
  // The account id of the fake's default identity.
  static std::string default_id() {
    const FakeMicrosoft::Identity who;
    return microsoft::lower_key(*who.oid + "." + *who.tid);
  }
  std::vector<std::string> ids_used() {
    std::vector<std::string> out{default_id()};
    for (const auto& a : microsoft::microsoft_accounts(db())) out.push_back(a.account_id);
    return out;
  }
  OpenedPage last_page() {
    std::lock_guard lock(mu_);
    if (pages_.empty()) return {};
    return pages_.back().get();
  }
  void behave(const std::function<void(FakeMicrosoft::Behaviour&)>& change) {
    auto b = fake_.behaviour();
    change(b);
    fake_.set(b);
  }
  // The Microsoft service's keychain entries.
  std::vector<std::string> entries() {
    std::vector<std::string> out;
    for (const auto& [key, value] : keychain_->entries())
      if (key.first == microsoft::kKeychainService) out.push_back(key.second);
    return out;
  }
  store::Store& db() { return store(); }
  std::string status_text(bool configured = true) {
    return provider_status_json(configured, microsoft::microsoft_accounts(store())).dump();
  }

  FakeMicrosoft fake_;
  std::shared_ptr<keys::MemoryKeychain> keychain_ = std::make_shared<keys::MemoryKeychain>();
  std::shared_ptr<ConnectionServices> services_;
  qm::testing::Alter alter_;
  qm::testing::Alter via_;  // which loopback address "localhost" is reached on
  bool browser_opens_ = true;
  std::mutex mu_;
  std::vector<std::future<OpenedPage>> pages_;
  std::atomic<size_t> saved_at_page_{0};
};

}  // namespace qm::desktop::microsoft_testing
