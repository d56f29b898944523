// Connecting a Microsoft account as a user does it in the real window,
// against the fake Microsoft over TLS and the private bus's own keyring:
// "Add Microsoft account" opens the system's browser (the test browser,
// made the desktop's handler for web addresses), whose tab reads connected
// only once the account is saved; the card lists the account with four
// scope descriptions; "Disconnect…" empties the card and leaves no keyring
// entry; and no token is in the page, its storage or any file the app wrote.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "fake_microsoft/fake_microsoft.h"
#include "harness.h"
#include "keys/keychain.h"
#include "sign_in_browser.h"

namespace qm::testing::microsoft_connect_e2e_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using sign_in_browser::page_text;
using sign_in_browser::text_of;

constexpr const char* kCard = "#modal [data-card='microsoft']";

TEST(MicrosoftConnectE2e, ConnectListAndDisconnect) {
  DesktopEnvironment env(/*with_keyring=*/true);
  if (!env.keyring()) {
    GTEST_SKIP() << "gnome-keyring-daemon could not start here";
  }
  FakeMicrosoft microsoft;
  const FakeMicrosoft::Identity who;
  std::string id = *who.oid + "." + *who.tid;
  for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const fs::path page_file = sign_in_browser::use_test_browser(env);
  env.set("QUENMOOR_TEST_MICROSOFT_APP_ID", FakeMicrosoft::kClientId);
  env.set("QUENMOOR_TEST_MICROSOFT_LOGIN_URL", microsoft.base_url());
  env.set("QUENMOOR_TEST_MICROSOFT_GRAPH_URL", microsoft.base_url());
  auto b = microsoft.behaviour();
  b.refresh_token_length = 3000;  // split over keyring entries
  microsoft.set(b);

  WebDriverSession s(env, {});
  ASSERT_TRUE(sign_in_browser::open_connections(s)) << page_text(s);
  ASSERT_TRUE(
      s.wait_until("return !!document.querySelector(\"" + std::string(kCard) + "\");", 10000ms))
      << page_text(s);
  EXPECT_EQ(text_of(s, std::string(kCard) + " [data-act='connect']"), "Add Microsoft account");
  ASSERT_TRUE(s.click_when_there(std::string(kCard) + " [data-act='connect']"));
  ASSERT_TRUE(sign_in_browser::wait_for_account(s, kCard, page_file));

  // The browser's tab got the success page, answered after the save.
  ASSERT_NO_FATAL_FAILURE(sign_in_browser::expect_tab_page(
      page_file,
      "Quenmoor is connected to Microsoft. You can close this tab and return to the app."));
  const Json status = invoke(s, "microsoft_status");
  ASSERT_TRUE(status.contains("ok")) << status.dump();
  EXPECT_EQ(status["ok"]["configured"], true);
  ASSERT_EQ(status["ok"]["accounts"].size(), 1u);
  EXPECT_EQ(status["ok"]["accounts"][0]["account_id"], id);
  sign_in_browser::expect_connected_card(s, kCard, *who.mail, 4);
  setenv("DBUS_SESSION_BUS_ADDRESS", env.env()["DBUS_SESSION_BUS_ADDRESS"].c_str(), 1);
  keys::LibsecretKeychain keyring;
  {
    auto entry = keyring.get("tolvane-app.microsoft", id);
    ASSERT_TRUE(entry.ok()) << entry.error().full_text();
    ASSERT_TRUE(entry->has_value());
    EXPECT_TRUE((*entry)->starts_with("qm-parts:3:"));
  }

  // Disconnect… empties the card and leaves no entry.
  ASSERT_NO_FATAL_FAILURE(
      sign_in_browser::confirm_disconnect(s, kCard, "Disconnect " + *who.mail + "?"));
  ASSERT_TRUE(sign_in_browser::wait_for_no_account(s, kCard));
  ASSERT_NO_FATAL_FAILURE(sign_in_browser::expect_no_entries(keyring, "tolvane-app.microsoft", id));

  // No token anywhere the page or the app's own files could show it.
  ASSERT_GE(microsoft.access_tokens().size(), 1u);
  sign_in_browser::expect_no_token_shown(s, env.home(), FakeMicrosoft::kMarker);
}

}  // namespace
}  // namespace qm::testing::microsoft_connect_e2e_test
