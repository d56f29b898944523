// The Google command tests' fixture: the command fixture with the fake
// Google over TLS as every Google host, its client in the environment, an
// in-memory keychain, and the test browser opening each consent address on
// a thread of its own, as the system's browser would.
#pragma once

#include <stdlib.h>

#include <future>

#include "commands_fixture.h"
#include "connectors_common/http.h"
#include "connectors_google/records.h"
#include "desktop/commands/command_views.h"
#include "desktop/connections/google_account.h"
#include "fake_google/fake_google.h"
#include "opener/opener.h"

namespace qm::desktop::google_testing {

namespace google = connectors::google;
using qm::testing::FakeGoogle;
using qm::testing::OpenedPage;

class GoogleCommandsTest : public command_testing::CommandsTest {
 public:
  void SetUp() override {
    command_testing::CommandsTest::SetUp();
    connectors::configure_connector_trust({qm::testing::shared_test_certificates().ca_pem, {}});
    setenv("GOOGLE_OAUTH_CLIENT_ID", FakeGoogle::kClientId, 1);
    setenv("GOOGLE_OAUTH_CLIENT_SECRET", FakeGoogle::kClientSecret, 1);
    services_ = connections_;
    *services_ = make_services();
  }
  void TearDown() override {
    for (auto& page : pages_)
      if (page.valid()) page.wait();
    for (const auto& a : {"ada@example.com", "bob@example.com"}) {
      google::forget_google_token(a);
      google::disconnected_google_accounts().forget(a);
    }
    unsetenv("GOOGLE_OAUTH_CLIENT_ID");
    unsetenv("GOOGLE_OAUTH_CLIENT_SECRET");
    command_testing::CommandsTest::TearDown();
  }

  ConnectionServices make_services() {
    ConnectionServices s;
    s.keychain = keychain_;
    s.google_hosts.accounts = s.google_hosts.oauth = s.google_hosts.gmail =
        s.google_hosts.calendar = google_.base_url();
    // The browser opens on a thread of the test's own, as the system's would.
    s.open_browser = [this](const std::string& url) -> Result<void, std::string> {
      if (browser_refusal_) return Err(*browser_refusal_);
      if (!browser_opens_) return {};
      std::lock_guard lock(mu_);
      pages_.push_back(std::async(std::launch::async, [this, url] {
        auto page = qm::testing::open_in_test_browser(url, google_.ca_pem(), alter_);
        // What the sign-in had done by the time the tab got its page.
        saved_at_page_ = google::google_accounts(db()).size();
        cached_at_page_ = google::google_token_cache().get("ada@example.com").has_value();
        return page;
      }));
      return {};
    };
    s.sign_in_limit = std::chrono::milliseconds(20000);
    return s;
  }
  OpenedPage last_page() {
    std::lock_guard lock(mu_);
    if (pages_.empty()) return {};
    return pages_.back().get();
  }
  void behave(const std::function<void(FakeGoogle::Behaviour&)>& change) {
    auto b = google_.behaviour();
    change(b);
    google_.set(b);
  }
  std::vector<std::string> entries() {
    std::vector<std::string> out;
    for (const auto& [key, value] : keychain_->entries())
      if (key.first == google::kKeychainService) out.push_back(key.second);
    return out;
  }
  store::Store& db() { return store(); }
  std::string accounts_text() {
    return accounts_status_json(google::google_accounts(store())).dump();
  }

  FakeGoogle google_;
  std::shared_ptr<keys::MemoryKeychain> keychain_ = std::make_shared<keys::MemoryKeychain>();
  std::shared_ptr<ConnectionServices> services_;
  std::function<std::string(std::string)> alter_;
  bool browser_opens_ = true;
  std::optional<std::string> browser_refusal_;  // the opener's own words
  std::mutex mu_;
  std::vector<std::future<OpenedPage>> pages_;
  std::atomic<size_t> saved_at_page_{0};
  std::atomic<bool> cached_at_page_{false};
};

}  // namespace qm::desktop::google_testing
