// A connected Microsoft account against the fake Microsoft over TLS: the
// real connector, Graph client and HTTP client, the account's refresh
// token in a memory keychain. Each fixture makes accounts of its own, as
// the token cache lives for the whole process.
#pragma once

#include <gtest/gtest.h>

#include <memory>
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
    return std::make_shared<MicrosoftConnector>(settings_, keychain_, runtime_, accounts, clients_);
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

  static constexpr const char* kPersonalTenantText = "9188040d-6c67-4c5b-b112-36a304b66dad";

  FakeMicrosoft fake_;
  MicrosoftSettings settings_;
  GraphClients clients_;
  std::shared_ptr<keys::MemoryKeychain> keychain_ = std::make_shared<keys::MemoryKeychain>();
  Runtime runtime_{1, 1};
  store::ConnectedAccount account_;
  std::vector<std::string> ids_;
};

}  // namespace qm::connectors::microsoft::graph_fixture
