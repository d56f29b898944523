// The account service over a real encrypted store, an in-memory keychain, a
// virtual monotonic clock and the fake Cognito pool over TLS.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "account/service.h"
#include "fake_account/fake_cognito.h"
#include "keys/keychain.h"
#include "store/store.h"

namespace qm::account::fixture {

// Adapts the real store to the interface the service uses, turning store errors into plain text. A
// test can switch on failures that stop a call before it touches the store, so nothing is half
// written.
class StoreKv final : public AccountKv {
 public:
  explicit StoreKv(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}
  Result<std::optional<std::string>, std::string> get(std::string_view key) override {
    if (failing_) return Err(std::string("the store cannot be opened"));
    auto v = store_->kv_get(key);
    if (!v) return Err(v.error().full_text());
    return std::move(v).value();
  }
  Result<void, std::string> set(std::string_view key, std::string_view value) override {
    if (failing_) return Err(std::string("the store cannot be opened"));
    auto v = store_->kv_set(key, value);
    if (!v) return Err(v.error().full_text());
    return {};
  }
  Result<void, std::string> remove(std::string_view key) override {
    if (failing_) return Err(std::string("the store cannot be opened"));
    auto v = store_->kv_delete(key);
    if (!v) return Err(v.error().full_text());
    return {};
  }
  Result<void, std::string> add_signed_out_notice() override {
    if (failing_) return Err(std::string("the store cannot be opened"));
    auto v = store_->add_notice(store::AppNoticeKind::signed_out);
    if (!v) return Err(v.error().full_text());
    return {};
  }
  // Affects only the four overridden calls. value() and signed_out_notices() read the store
  // directly, so a test can still inspect it while the service sees failures.
  void fail(bool on) { failing_ = on; }
  std::optional<std::string> value(const char* key) { return store_->kv_get(key).value(); }
  size_t signed_out_notices() {
    size_t n = 0;
    const auto notices = store_->notices().value();
    for (const auto& notice : notices) n += notice.kind == store::AppNoticeKind::signed_out ? 1 : 0;
    return n;
  }

 private:
  std::shared_ptr<store::Store> store_;
  // Atomic so that a test can flip it while a call runs on another thread.
  std::atomic<bool> failing_{false};
};

inline keys::DatabaseKey account_test_key() {
  keys::DatabaseKey key;
  // A fixed pattern (2, 7, 12 and so on) rather than random bytes, so each run opens its store
  // with the same key.
  for (size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<uint8_t>(5 * i + 2);
  return key;
}

class AccountFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name give each test its own directory, even when several test
    // processes run at once.
    root_ = std::filesystem::temp_directory_path() /
            ("qm-account-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed run that had the same process id may have left files behind; the test must start
    // with an empty store.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    auto opened = store::Store::open(root_ / "events.db", account_test_key());
    ASSERT_TRUE(opened.ok()) << opened.error().full_text();
    kv_ = std::make_shared<StoreKv>(*opened);
    keychain_ = std::make_shared<keys::MemoryKeychain>();
    make_service();
  }
  void TearDown() override {
    // The service goes first because it uses the store, then the fixture's own handle, and only
    // then are the files deleted.
    service_.reset();
    kv_.reset();
    std::filesystem::remove_all(root_);
  }

  // A new service over the same store and keychain, as after a restart.
  void make_service() {
    // The parts are filled from the fixture's members at this moment. A test that changes
    // api_base_, request_limit_ or service_keychain_ must call make_service again for the change
    // to count.
    AccountServiceParts parts;
    parts.config.user_pool_id = "pool";
    parts.config.client_id = cognito_.client_id();
    parts.config.api_base_url = api_base_;
    parts.config.cognito_endpoint = cognito_.endpoint();
    parts.keychain = session_keychain(service_keychain_ ? service_keychain_ : keychain_);
    parts.store = kv_;
    // Only a pointer is handed over, so runtime_ must outlive the service.
    parts.runtime = &runtime_;
    parts.trust.trusted_roots_pem = cognito_.http().ca_pem();
    parts.request_limit = request_limit_;
    // The service reads time through this callback, so expiry can be tested with advance() instead
    // of waiting. The mutex is needed because the service may ask from another thread.
    parts.clock = [this] {
      std::lock_guard lock(clock_mutex_);
      return now_;
    };
    service_ = std::make_shared<AccountService>(std::move(parts));
    service_->set_state_notifier([this](AccountStateKind kind) {
      std::lock_guard lock(states_mutex_);
      // Notifications add up across services, since make_service does not clear the list.
      states_.push_back(kind);
    });
  }
  void advance(std::chrono::seconds by) {
    std::lock_guard lock(clock_mutex_);
    now_ += by;
  }
  std::vector<AccountStateKind> states() {
    std::lock_guard lock(states_mutex_);
    return states_;
  }
  // Signs `email` in through the pool; the address is registered first.
  SignedIn sign_in(const std::string& email) {
    if (cognito_.sub_of(email).empty()) cognito_.add_user(email, true);
    auto sent = service_->start_sign_in(email, {});
    EXPECT_TRUE(sent.ok()) << (sent ? "" : sent.error().text());
    // A missing code becomes an empty one, so the failure shows up as a failed expectation instead
    // of a crash.
    auto done = service_->submit_code(cognito_.last_code(email).value_or(""), {});
    EXPECT_TRUE(done.ok()) << (done ? "" : done.error().text());
    // EXPECT does not stop the test, so after a failed sign-in the caller goes on with an empty
    // SignedIn.
    return done ? *done : SignedIn{};
  }
  // Lists the entry names under kSessionService only; entries of other services are left out.
  std::vector<std::string> account_entries() {
    std::vector<std::string> names;
    for (const auto& [key, value] : keychain_->entries())
      if (key.first == kSessionService) names.push_back(key.second);
    return names;
  }

  // The blanks and line break are deliberate: the service must accept a configured address with
  // white space around it.
  std::string api_base_ = " https://127.0.0.1:9/ \n";
  std::chrono::milliseconds request_limit_ = kCognitoRequestLimit;  // for the next make_service
  testing::FakeCognito cognito_;
  Runtime runtime_{2, 4};
  std::filesystem::path root_;
  std::shared_ptr<StoreKv> kv_;
  std::shared_ptr<keys::MemoryKeychain> keychain_;
  std::shared_ptr<keys::Keychain> service_keychain_;  // none: keychain_
  std::mutex clock_mutex_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
  std::mutex states_mutex_;
  std::vector<AccountStateKind> states_;
  // Declared last, so it is destroyed before the clock, mutexes and list its callbacks reach
  // through this.
  std::shared_ptr<AccountService> service_;
};

}  // namespace qm::account::fixture
