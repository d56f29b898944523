// No Microsoft token leaves the keychain and the process's memory: after a
// sign-in, a refresh that rotates the refresh token, a failed exchange and a
// disconnect, the fake's marker is in no log record, no command answer and
// no page of the store; while connected, the keychain held it.
#include "connectors_microsoft/connector.h"
#include "microsoft_fixture.h"
#include "secret_search.h"

namespace qm::desktop::microsoft_token_secrecy_test {
namespace {

namespace microsoft = connectors::microsoft;
using qm::testing::FakeMicrosoft;

class MicrosoftTokenSecrecy : public microsoft_testing::MicrosoftCommandsTest {
 public:
  std::string answer(const std::string& name, Json args) {
    return call(name, std::move(args)).json_text() + "\n";
  }
  // The keychain's texts, joined.
  std::string keychain_text() {
    std::string all;
    for (const auto& [entry, text] : keychain_->entries()) all += text;
    return all;
  }

  secret_search::LogCapture log_;
};

TEST_F(MicrosoftTokenSecrecy, NoTokenIsLoggedAnsweredOrStored) {
  behave([](auto& b) {
    b.refresh_token_length = 3000;
    b.rotate = true;
  });
  const std::string id = default_id();
  std::string answers;
  answers += answer("microsoft_connect", Json::object());
  answers += answer("microsoft_status", Json::object());
  EXPECT_NE(keychain_text().find(FakeMicrosoft::kMarker), std::string::npos);

  microsoft::MicrosoftConnector connector(services_->microsoft, keychain_, runtime_);
  microsoft::forget_token(id);
  ASSERT_TRUE(connector.access_token(id).ok());
  // A rotation the keychain refuses to keep, then the kept token redeemed.
  microsoft::forget_token(id);
  keychain_->fail_after(keys::MemoryKeychain::Op::kSet, 1, "the keyring is locked");
  EXPECT_FALSE(connector.access_token(id).ok());
  ASSERT_TRUE(connector.access_token(id).ok());

  // A sign-in whose exchange fails.
  alter_ = [](std::string url) {
    const auto at = url.find("code_challenge=") + 15;
    return url.replace(at, 43, std::string(43, 'B'));
  };
  answers += answer("microsoft_connect", Json::object());
  alter_ = nullptr;
  EXPECT_NE(keychain_text().find(FakeMicrosoft::kMarker), std::string::npos);
  answers += answer("microsoft_disconnect", Json{{"accountId", id}});
  answers += answer("microsoft_status", Json::object());

  ASSERT_GE(fake_.access_tokens().size(), 3u);
  EXPECT_EQ(answers.find(FakeMicrosoft::kMarker), std::string::npos) << answers;
  const std::string logged = log_.text();
  EXPECT_FALSE(logged.empty());
  EXPECT_EQ(logged.find(FakeMicrosoft::kMarker), std::string::npos) << logged;
  auto key = cell_->get();
  ASSERT_TRUE(key.ok());
  size_t pages = 0;
  const std::string plain = secret_search::store_plaintext(dir_ / "data" / "events.db",
                                                           keys::events_db_key(key->second), pages);
  ASSERT_GT(pages, 0u);
  // The pages did decrypt: the account's address was stored in them.
  EXPECT_NE(plain.find("Ada.Lovelace@contoso.example"), std::string::npos);
  EXPECT_EQ(plain.find(FakeMicrosoft::kMarker), std::string::npos);
  // Disconnected: every entry of it is gone.
  EXPECT_EQ(keychain_text().find(FakeMicrosoft::kMarker), std::string::npos);
}

}  // namespace
}  // namespace qm::desktop::microsoft_token_secrecy_test
