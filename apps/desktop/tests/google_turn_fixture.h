// Real turns whose mail goes through the build's own Google back end
// against the fake Google over TLS: the turn home of turn_home_fixture.h
// with the fake's client in the environment, and a Google account of its
// own address connected as a sign-in would have left it.
#pragma once

#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "base/random.h"
#include "connectors_common/http.h"
#include "connectors_google/records.h"
#include "desktop/connections/google_backends.h"
#include "fake_google/fake_google.h"
#include "keys/split_secret.h"
#include "testing/fake_mail/scripted_backends.h"
#include "turn_home_fixture.h"

namespace qm::desktop {

class GoogleTurnHome : protected TurnHome {
 protected:
  // Call from SetUp; a failure is fatal to the test.
  void make_google_turn_home(const std::string& prefix) {
    make_turn_home(prefix);
    if (::testing::Test::HasFatalFailure()) return;
    connectors::configure_connector_trust({qm::testing::shared_test_certificates().ca_pem, {}});
    setenv("GOOGLE_OAUTH_CLIENT_ID", qm::testing::FakeGoogle::kClientId, 1);
    setenv("GOOGLE_OAUTH_CLIENT_SECRET", qm::testing::FakeGoogle::kClientSecret, 1);
  }
  // Call from TearDown.
  void clear_google_turn_home() {
    if (!address_.empty()) connectors::google::forget_google_token(address_);
    unsetenv("GOOGLE_OAUTH_CLIENT_ID");
    unsetenv("GOOGLE_OAUTH_CLIENT_SECRET");
    clear_turn_home();
  }
  // Connects the account: its refresh token in a keychain of its own, the
  // account granted `scopes` in the store, and the turns' mail back ends
  // the build's own over that keychain.
  void connect_google(std::vector<std::string> scopes = {}) {
    address_ = "mail." + random_hex(4) + "@example.com";
    auto services = std::make_shared<ConnectionServices>();
    services->keychain = std::make_shared<keys::MemoryKeychain>();
    services->google_hosts.accounts = services->google_hosts.oauth = services->google_hosts.gmail =
        services->google_hosts.calendar = google_.base_url();
    const std::string refresh = google_.mint_refresh_token(40);
    google_.add_refresh_token(refresh);
    ASSERT_TRUE(keys::split_secret_set(*services->keychain, connectors::google::kKeychainService,
                                       address_, refresh)
                    .ok());
    auto account = qm::testing::connected_account("google", address_, address_);
    account.scopes = std::move(scopes);
    ASSERT_TRUE((*cell_->handle())->save_connected_account(account).ok());
    env_.mail_backends = google_mail_backends(runtime_, services);
  }

  qm::testing::FakeGoogle google_;
  std::string address_;
};

}  // namespace qm::desktop
