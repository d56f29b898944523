// The blocking steps the connector commands await: their values over a real
// encrypted store, and each one's prefix when its worker throws or is
// dropped by a runtime that has stopped.
#include "desktop/connections/connection_steps.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "base/random.h"
#include "desktop/app/worker_failure.h"
#include "desktop/state/store_cell.h"
#include "keys/keychain.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;

// A credential store whose daemon fails in a way nobody planned for.
class ThrowingKeychain final : public keys::Keychain {
 public:
  // Throwing, where the interface would return a KeyError, takes the failure past every Result on
  // the way, so it leaves the worker as an exception.
  // AWorkerThatThrowsAnswersThePrefixAndWhatItThrew expects this text word for word.
  Result<std::optional<std::string>, keys::KeyError> get(std::string_view,
                                                         std::string_view) override {
    throw std::runtime_error("the keyring daemon went away mid-call");
  }
  Result<void, keys::KeyError> set(std::string_view, std::string_view, std::string_view) override {
    throw std::runtime_error("the keyring daemon went away mid-call");
  }
  Result<bool, keys::KeyError> remove(std::string_view, std::string_view) override {
    throw std::runtime_error("the keyring daemon went away mid-call");
  }
};

class ConnectionSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("qm-connection-steps-" + random_hex(8));
    // A fresh keychain and a random folder for each test, so no key or database carries over. The
    // fixture does not create dir_ itself.
    cell_ =
        std::make_shared<StoreCell>(dir_ / "events.db", std::make_shared<keys::MemoryKeychain>());
  }
  void TearDown() override {
    // The overload taking an error_code reports a failed removal there and does not throw, so
    // leftover files can't fail a test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
  std::shared_ptr<StoreCell> cell_;
  // Declared last, so it is destroyed first, while cell_ still exists.
  Runtime runtime_{1, 1};
};

TEST_F(ConnectionSteps, EachStepAnswersWhatItsWorkerRead) {
  auto store = open_store_blocking(runtime_, cell_);
  ASSERT_TRUE(store.ok()) << store.error();
  // One Microsoft account beside two Google ones gives each status step something it must leave
  // out.
  ASSERT_TRUE((*store)
                  ->save_connected_account(
                      {"microsoft", "m-1", "b@example.com", std::nullopt, {}, "t", true})
                  .ok());
  // g-2 is saved before g-1, and c@ before a@, so an answer sorted by id or by email would fail
  // the order expected below.
  ASSERT_TRUE(
      (*store)
          ->save_connected_account({"google", "g-2", "c@example.com", "Home", {"mail"}, "t", false})
          .ok());
  ASSERT_TRUE(
      (*store)
          ->save_connected_account({"google", "g-1", "a@example.com", std::nullopt, {}, "t", true})
          .ok());

  auto google = google_accounts_blocking(runtime_, *store);
  ASSERT_TRUE(google.ok()) << google.error();
  ASSERT_EQ(google->size(), 2u);
  EXPECT_EQ((*google)[0].account_id, "g-2") << "in their stored order";
  EXPECT_EQ((*google)[1].account_id, "g-1");

  auto microsoft = microsoft_config_blocking(runtime_, *store, {});
  ASSERT_TRUE(microsoft.ok()) << microsoft.error();
  // A stored account alone does not make Microsoft count as configured.
  EXPECT_FALSE(microsoft->configured);
  ASSERT_EQ(microsoft->accounts.size(), 1u);
  EXPECT_EQ(microsoft->accounts[0].email, "b@example.com");
}

TEST_F(ConnectionSteps, AStoreThatCannotOpenAnswersItsOwnSentence) {
  auto keychain = std::make_shared<keys::MemoryKeychain>();
  keychain->fail(keys::MemoryKeychain::Op::kGet, "the keyring is locked");
  auto cell = std::make_shared<StoreCell>(dir_ / "locked.db", keychain);
  // Asking the cell directly gives the sentence to compare with, so the wording is not repeated
  // here. The same cell is then asked again through the step and must fail in the same words.
  auto direct = cell->handle();
  ASSERT_FALSE(direct.ok());
  auto stepped = open_store_blocking(runtime_, cell);
  ASSERT_FALSE(stepped.ok());
  EXPECT_EQ(stepped.error(), direct.error()) << "no prefix: the worker ran";
}

TEST_F(ConnectionSteps, AWorkerThatThrowsAnswersThePrefixAndWhatItThrew) {
  auto cell =
      std::make_shared<StoreCell>(dir_ / "throwing.db", std::make_shared<ThrowingKeychain>());
  auto opened = open_store_blocking(runtime_, cell);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "Store task failed: the keyring daemon went away mid-call");
}

TEST_F(ConnectionSteps, AStoppedRuntimeAnswersEachStepsPrefix) {
  // Opened before the stop and without the runtime, because the two status steps need a store to
  // be called with.
  auto store = cell_->handle();
  ASSERT_TRUE(store.ok()) << store.error();
  runtime_.stop();
  const std::string dropped = kWorkCancelled;
  // The cell has already opened its store, yet the step still fails: its work is dropped before it
  // can ask the cell.
  auto opened = open_store_blocking(runtime_, cell_);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "Store task failed: " + dropped);
  auto google = google_accounts_blocking(runtime_, *store);
  ASSERT_FALSE(google.ok());
  EXPECT_EQ(google.error(), "Google status task failed: " + dropped);
  auto microsoft = microsoft_config_blocking(runtime_, *store, {});
  ASSERT_FALSE(microsoft.ok());
  EXPECT_EQ(microsoft.error(), "Microsoft status task failed: " + dropped);
}

}  // namespace
}  // namespace qm::desktop
