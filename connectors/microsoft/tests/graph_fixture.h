// A connected Microsoft account against the fake Microsoft over TLS: the
// real connector, Graph client and HTTP client, the account's refresh
// token in a memory keychain. Each fixture makes accounts of its own, as
// the token cache lives for the whole process.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/random.h"
#include "connectors_common/http.h"
#include "connectors_microsoft/connector.h"
#include "connectors_microsoft/state.h"
#include "fake_microsoft/fake_microsoft.h"
#include "keys/split_secret.h"

namespace qm::connectors::microsoft::graph_fixture {

using qm::testing::FakeMicrosoft;
using qm::testing::FakeReply;
using qm::testing::FakeRequest;
using qm::testing::Fault;
using qm::testing::FaultKind;

inline constexpr const char* kOrgTenant = "72f988bf-86f1-41af-91ab-2d7cd011db47";

class GraphAccount : public ::testing::Test {
 public:
  void SetUp() override {
    configure_connector_trust({qm::testing::shared_test_certificates().ca_pem, {}});
    settings_.client_id = FakeMicrosoft::kClientId;
    settings_.authority = fake_.base_url() + kAuthorityPath;
    settings_.graph_root = fake_.base_url() + kGraphPath;
    account_ = make_account(std::string(kPersonalTenantText));
  }
  void TearDown() override {
    for (const auto& id : ids_) forget_token(id);
  }

  // A new enabled account of `tenant` with a live refresh token.
  store::ConnectedAccount make_account(const std::string& tenant) {
    store::ConnectedAccount account;
    account.provider = "microsoft";
    account.account_id = "oid-" + random_hex(6) + "." + tenant;
    account.email = "ada." + random_hex(3) + "@contoso.example";
    account.connected_at = "2025-03-01T00:00:00Z";
    account.enabled = true;
    ids_.push_back(account.account_id);
    EXPECT_TRUE(keys::split_secret_set(*keychain_, kKeychainService, account.account_id,
                                       fake_.mint_refresh_token(40))
                    .ok());
    return account;
  }
  std::shared_ptr<MicrosoftConnector> connector(
      const std::vector<store::ConnectedAccount>& accounts) {
    return std::make_shared<MicrosoftConnector>(
        settings_, keychain_, runtime_, accounts, clients_,
        [this](std::chrono::milliseconds delay, std::function<void()> fire) {
          {
            std::lock_guard lock(waits_mutex_);
            waits_.push_back(delay);
            if (hold_timer_) return;
          }
          fire();
        });
  }
  std::shared_ptr<MicrosoftConnector> connector() { return connector({account_}); }
  void behave(const std::function<void(FakeMicrosoft::Behaviour&)>& change) {
    auto b = fake_.behaviour();
    change(b);
    fake_.set(b);
  }
  std::vector<FakeRequest> requests_to(const std::string& path) {
    std::vector<FakeRequest> out;
    for (auto& r : fake_.http().requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
  size_t token_posts() const { return fake_.count(FakeMicrosoft::kTokenPath); }
  // Every Prefer header value of a request, in order.
  static std::vector<std::string> prefers(const FakeRequest& request) {
    std::vector<std::string> out;
    for (const auto& [name, value] : request.headers)
      if (name == "Prefer") out.push_back(value);
    return out;
  }

  // The folders Outlook keeps, Inbox and Archive; Deleted Items with a
  // folder of its own.
  void add_own_folders() {
    const auto folder = [](const char* id, const char* name) {
      return Json{{"id", id}, {"displayName", name}};
    };
    fake_.add_folder(folder("inbox-id", "Inbox"), "", "inbox");
    fake_.add_folder(folder("archive-id", "Archive"), "", "archive");
    fake_.add_folder(folder("deleted-id", "Deleted Items"), "", "deleteditems");
    fake_.add_folder(folder("old-id", "Old"), "deleted-id");
    fake_.add_folder(folder("junk-id", "Junk Email"), "", "junkemail");
    fake_.add_folder(folder("drafts-id", "Drafts"), "", "drafts");
    fake_.add_folder(folder("sent-id", "Sent Items"), "", "sentitems");
  }
  // The waits asked of the connector's timer, which fires at once.
  std::vector<std::chrono::milliseconds> waits() {
    std::lock_guard lock(waits_mutex_);
    return waits_;
  }
  // The sub-requests of every batch POST, in order.
  std::vector<Json> batch_posts() {
    std::vector<Json> out;
    for (const auto& r : requests_to(FakeMicrosoft::kBatchPath))
      out.push_back(Json::parse(r.body, nullptr, false)["requests"]);
    return out;
  }

  static constexpr const char* kPersonalTenantText = "9188040d-6c67-4c5b-b112-36a304b66dad";

  FakeMicrosoft fake_;
  MicrosoftSettings settings_;
  GraphClients clients_;
  std::shared_ptr<keys::MemoryKeychain> keychain_ = std::make_shared<keys::MemoryKeychain>();
  Runtime runtime_{1, 1};
  store::ConnectedAccount account_;
  std::vector<std::string> ids_;
  std::mutex waits_mutex_;
  std::vector<std::chrono::milliseconds> waits_;
  bool hold_timer_ = false;  // the timer never fires
};

}  // namespace qm::connectors::microsoft::graph_fixture
