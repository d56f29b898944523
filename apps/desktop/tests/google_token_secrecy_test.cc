// No Google token leaves the keychain and the process's memory: after a
// sign-in, a refresh, a repeat after a 401, a failed exchange and a
// disconnect, the fake's marker is in no log record, no command answer and
// no page of the store (the database and its WAL, decrypted page by page).
#include <fstream>

#include "base/log.h"
#include "connectors_google/connector.h"
#include "google_fixture.h"
#include "keys/install_key.h"
#include "page_format.h"
#include "store/codec.h"

namespace qm::desktop::google_token_secrecy_test {
namespace {

namespace google = connectors::google;
namespace fs = std::filesystem;
using qm::testing::FakeGoogle;

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The plaintext of every page of the database file and of every frame of
// its WAL that decrypts with the store's key.
std::string store_plaintext(const fs::path& db, const keys::DatabaseKey& key, size_t& pages) {
  constexpr size_t kPage = store::codec::kPageSize;
  std::string plain;
  auto decrypt = [&](uint32_t pgno, const std::string& bytes, size_t at, const std::string& salt) {
    store::codec::PageKeys keys;
    keys.set_key(key.data());
    keys.set_salt(reinterpret_cast<const uint8_t*>(salt.data()));
    std::vector<uint8_t> out(kPage);
    if (keys.decrypt(pgno, reinterpret_cast<const uint8_t*>(bytes.data() + at), out.data())) {
      plain.append(reinterpret_cast<const char*>(out.data()), out.size());
      ++pages;
    }
  };
  const std::string main = file_bytes(db);
  if (main.size() < kPage) return plain;
  const std::string salt = main.substr(0, 16);
  for (size_t at = 0; at + kPage <= main.size(); at += kPage)
    decrypt(static_cast<uint32_t>(at / kPage + 1), main, at, salt);
  const std::string wal = file_bytes(db.string() + "-wal");
  for (size_t at = 32; at + 24 + kPage <= wal.size(); at += 24 + kPage) {
    const auto* h = reinterpret_cast<const uint8_t*>(wal.data() + at);
    const uint32_t pgno =
        (uint32_t(h[0]) << 24) | (uint32_t(h[1]) << 16) | (uint32_t(h[2]) << 8) | h[3];
    decrypt(pgno, wal, at + 24, salt);
  }
  return plain;
}

// The fixture's sign-ins, with every log record at debug level kept.
class TokenSecrecy : public google_testing::GoogleCommandsTest {
 public:
  void SetUp() override {
    GoogleCommandsTest::SetUp();
    sink_ = log::add_sink(log::Level::debug, [this](const log::Record& r) {
      std::lock_guard lock(log_mu_);
      logged_ += log::record_json(r).dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    });
  }
  void TearDown() override {
    log::remove_sink(sink_);
    GoogleCommandsTest::TearDown();
  }
  std::string answer(const std::string& name, Json args) {
    return call(name, std::move(args)).json_text() + "\n";
  }

  std::mutex log_mu_;
  std::string logged_;
  int sink_ = 0;
};

TEST_F(TokenSecrecy, NoTokenIsLoggedAnsweredOrStored) {
  auto b = google_.behaviour();
  b.refresh_token_length = 3000;
  google_.set(b);
  std::string answers;
  answers += answer("google_connect", Json::object());
  answers += answer("google_status", Json::object());

  google::GoogleConnector connector(services_->google_hosts, keychain_, runtime_);
  google::forget_google_token("ada@example.com");
  ASSERT_TRUE(connector.refresh("ada@example.com").ok());
  // The cached token refused once: a repeat with a fresh one.
  google_.http().expire_token(google_.access_tokens().back());
  auto profile =
      connector.get_json("ada@example.com", services_->google_hosts.gmail_base() + "/profile", {});
  ASSERT_TRUE(profile.ok()) << profile.error().text();

  // A sign-in whose exchange fails.
  alter_ = [](std::string url) {
    const auto at = url.find("code_challenge=") + 15;
    return url.replace(at, 43, std::string(43, 'B'));
  };
  answers += answer("google_connect", Json::object());
  alter_ = nullptr;
  answers += answer("google_disconnect", Json{{"accountId", "ada@example.com"}});
  answers += answer("google_status", Json::object());

  ASSERT_GE(google_.access_tokens().size(), 3u);
  ASSERT_EQ(google_.revoked().size(), 1u);
  EXPECT_EQ(answers.find(FakeGoogle::kMarker), std::string::npos) << answers;
  {
    std::lock_guard lock(log_mu_);
    EXPECT_FALSE(logged_.empty());
    EXPECT_EQ(logged_.find(FakeGoogle::kMarker), std::string::npos) << logged_;
  }
  auto key = cell_->get();
  ASSERT_TRUE(key.ok());
  size_t pages = 0;
  const std::string plain =
      store_plaintext(dir_ / "data" / "events.db", keys::events_db_key(key->second), pages);
  ASSERT_GT(pages, 0u);
  // The pages did decrypt: the account's address was stored in them.
  EXPECT_NE(plain.find("ada@example.com"), std::string::npos);
  EXPECT_EQ(plain.find(FakeGoogle::kMarker), std::string::npos);
  // While it was connected, the refresh token lived in the keychain only,
  // under the Google service: now every entry of it is gone.
  for (const auto& [entry, text] : keychain_->entries())
    EXPECT_EQ(text.find(FakeGoogle::kMarker), std::string::npos) << entry.first;
}

}  // namespace
}  // namespace qm::desktop::google_token_secrecy_test
