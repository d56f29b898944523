// No Google token leaves the keychain and the process's memory: after a
// sign-in, a refresh, a repeat after a 401, a failed exchange and a
// disconnect, the fake's marker is in no log record, no command answer and
// no page of the store (the database and its WAL, decrypted page by page).
#include "base/log.h"
#include "connectors_google/connector.h"
#include "google_fixture.h"
#include "keys/install_key.h"
#include "secret_search.h"

namespace qm::desktop::google_token_secrecy_test {
namespace {

namespace google = connectors::google;
using qm::testing::FakeGoogle;
using secret_search::store_plaintext;

// The fixture's sign-ins, with every log record at debug level kept.
class TokenSecrecy : public google_testing::GoogleCommandsTest {
 public:
  std::string answer(const std::string& name, Json args) {
    return call(name, std::move(args)).json_text() + "\n";
  }

  secret_search::LogCapture log_;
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
  const std::string logged = log_.text();
  EXPECT_FALSE(logged.empty());
  EXPECT_EQ(logged.find(FakeGoogle::kMarker), std::string::npos) << logged;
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
