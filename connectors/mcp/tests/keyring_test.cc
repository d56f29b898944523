// The stored sign-in through the system's Secret Service: run by the
// keyring script against a private gnome-keyring, skipped elsewhere.
#include <gtest/gtest.h>

#include <cstdlib>

#include "keys/keychain.h"
#include "keys/split_secret.h"
#include "mcp/connection.h"

namespace qm::mcp::keyring_test {
namespace {

// Saves, loads, compares and removes one record under its own name, "keyring-test", so that
// nothing stays behind after a full run.
TEST(McpKeyring, ASignInWithALongRefreshTokenSavesAndLoads) {
  // The check comes before the keychain is made, so a skipped run does not touch the user's own
  // keyring.
  if (std::getenv("QM_LIBSECRET_TEST") == nullptr) {
    GTEST_SKIP() << "needs the keyring script";
  }
  keys::LibsecretKeychain keychain;
  keys::KeychainSecretStore secrets(keychain, kKeychainService);
  Stored record;
  record.resource = "https://mcp.example/mcp";
  record.auth.issuer = "https://auth.example";
  record.auth.authorization_endpoint = "https://auth.example/authorize";
  record.auth.token_endpoint = "https://auth.example/token";
  record.client.client_id = "client";
  record.refresh_token = std::string(3000, 'k');
  ASSERT_TRUE(stored::save(secrets, "keyring-test", record).ok());
  auto loaded = stored::load(secrets, "keyring-test");
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  ASSERT_TRUE(*loaded);
  EXPECT_EQ(**loaded, record);
  ASSERT_TRUE(secrets.remove("keyring-test").ok());
  // A record that is gone is not an error: load succeeds and holds nothing, so callers have to
  // check both levels.
  auto gone = stored::load(secrets, "keyring-test");
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(*gone);
}

}  // namespace
}  // namespace qm::mcp::keyring_test
