// A Microsoft account connected to the fake Microsoft for the turns of a
// test, as a sign-in would have left it: the fake's app as the
// registration, the refresh token in a memory keychain, the account in the
// store. The token it caches is forgotten when it goes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/random.h"
#include "connectors_microsoft/app.h"
#include "connectors_microsoft/state.h"
#include "desktop/connections/connection_services.h"
#include "fake_microsoft/fake_microsoft.h"
#include "keys/split_secret.h"
#include "testing/fake_mail/scripted_backends.h"

namespace qm::desktop::microsoft_turn {

struct MicrosoftTurnAccount {
  std::string id;
  std::string address;
  std::shared_ptr<ConnectionServices> services;

  MicrosoftTurnAccount() = default;
  MicrosoftTurnAccount(const MicrosoftTurnAccount&) = delete;
  MicrosoftTurnAccount& operator=(const MicrosoftTurnAccount&) = delete;
  ~MicrosoftTurnAccount() {
    if (!id.empty()) connectors::microsoft::forget_token(id);
  }
};

template <class StoreHandle>
void connect_microsoft_account(qm::testing::FakeMicrosoft& fake, StoreHandle& store,
                               MicrosoftTurnAccount& out) {
  out.address = "ada." + random_hex(4) + "@outlook.example";
  out.id = "oid-" + random_hex(4) + ".9188040d-6c67-4c5b-b112-36a304b66dad";
  out.services = std::make_shared<ConnectionServices>();
  out.services->keychain = std::make_shared<keys::MemoryKeychain>();
  out.services->microsoft.client_id = qm::testing::FakeMicrosoft::kClientId;
  out.services->microsoft.authority = fake.base_url() + connectors::microsoft::kAuthorityPath;
  out.services->microsoft.graph_root = fake.base_url() + connectors::microsoft::kGraphPath;
  ASSERT_TRUE(keys::split_secret_set(*out.services->keychain,
                                     connectors::microsoft::kKeychainService, out.id,
                                     fake.mint_refresh_token(40))
                  .ok());
  ASSERT_TRUE(
      store
          ->save_connected_account(qm::testing::connected_account("microsoft", out.id, out.address))
          .ok());
}

}  // namespace qm::desktop::microsoft_turn
