// A connected Google account against the fake Google over TLS: the real
// connector and HTTP client, the account's refresh token in a memory
// keychain, and a timer that fires at once and records each pause asked.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>

#include "base/random.h"
#include "connectors_common/http.h"
#include "connectors_google/connector.h"
#include "connectors_google/records.h"
#include "fake_google/fake_google.h"
#include "keys/split_secret.h"

namespace qm::connectors::google::provider_fixture {

using qm::testing::FakeGoogle;
using qm::testing::FakeReply;
using qm::testing::FakeRequest;
using qm::testing::Fault;
using qm::testing::FaultKind;

// The fixture gives each test its own fake, keychain and account, but the client id and secret sit
// in the process's environment, so tests of this kind must not run side by side in one process.
class GoogleProvider : public ::testing::Test {
 public:
  void SetUp() override {
    configure_connector_trust({qm::testing::shared_test_certificates().ca_pem, {}});
    setenv("GOOGLE_OAUTH_CLIENT_ID", FakeGoogle::kClientId, 1);
    setenv("GOOGLE_OAUTH_CLIENT_SECRET", FakeGoogle::kClientSecret, 1);
    // One fake plays all four hosts, so requests are told apart by path alone.
    hosts_.accounts = hosts_.oauth = hosts_.gmail = hosts_.calendar = google_.base_url();
    account_.provider = "google";
    // A random address keeps an access token cached for one test's account from answering in
    // another.
    account_.email = "ann." + random_hex(4) + "@example.com";
    account_.account_id = account_.email;
    account_.scopes = {std::string(kGmailModifyScope)};
    account_.connected_at = "2025-03-01T00:00:00Z";
    const std::string refresh = google_.mint_refresh_token(40);
    // The fake must know the refresh token before a connector redeems it, and the keychain entry
    // must be under the account's exact address.
    google_.add_refresh_token(refresh);
    ASSERT_TRUE(keys::split_secret_set(*keychain_, kKeychainService, account_.email, refresh).ok());
  }
  void TearDown() override {
    forget_google_token(account_.email);
    unsetenv("GOOGLE_OAUTH_CLIENT_ID");
    unsetenv("GOOGLE_OAUTH_CLIENT_SECRET");
  }

  // The callback holds a pointer to the fixture, so it must not be called after the test object is
  // gone.
  GoogleTimer timer() {
    return [this](std::chrono::milliseconds delay, std::function<void()> fn) {
      {
        // The lock is released before fn runs, because fn may ask for another pause and std::mutex
        // cannot be taken twice by the same thread.
        std::lock_guard lock(mu_);
        pauses_.push_back(delay);
      }
      fn();
    };
  }
  std::shared_ptr<GoogleConnector> connector(router::HttpClient* api = nullptr) {
    return std::make_shared<GoogleConnector>(hosts_, keychain_, runtime_, timer(), api);
  }
  std::vector<std::chrono::milliseconds> pauses() {
    std::lock_guard lock(mu_);
    return pauses_;
  }
  // Requests to `path` (exactly) at the fake.
  std::vector<FakeRequest> requests_to(const std::string& path) {
    // Collects copies in the order of the fake's log; the query string is not part of the path
    // compared.
    std::vector<FakeRequest> out;
    for (auto& r : google_.http().requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
  std::string gmail(const std::string& rest) { return std::string(FakeGoogle::kGmail) + rest; }
  std::string calendar(const std::string& rest) {
    return std::string(FakeGoogle::kCalendar) + rest;
  }

  FakeGoogle google_;
  GoogleHosts hosts_;
  std::shared_ptr<keys::MemoryKeychain> keychain_ = std::make_shared<keys::MemoryKeychain>();
  Runtime runtime_{1, 1};
  store::ConnectedAccount account_;
  // Guards pauses_, which is written by the timer and copied out by pauses().
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> pauses_;
};

}  // namespace qm::connectors::google::provider_fixture
