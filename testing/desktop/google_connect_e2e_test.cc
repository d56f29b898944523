// Connecting a Google account as a user does it in the real window, against
// the fake Google over TLS and the private bus's own keyring: "Connect
// Google" opens the system's browser (the test browser, made the desktop's
// handler for https), whose tab gets the success page once the account is
// saved; the card lists the account with its five scopes, takes a label and
// the switch; "Disconnect…" empties the card, revokes the token at Google
// and leaves no keyring entry; a declined sign-in shows its toast; and no
// token is in the page, its storage or any file the app wrote.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "fake_google/fake_google.h"
#include "harness.h"
#include "keys/keychain.h"
#include "sign_in_browser.h"

namespace qm::testing::google_connect_e2e_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using sign_in_browser::page_text;
using sign_in_browser::read_file;

constexpr const char* kCard = "#modal [data-card='google']";

TEST(GoogleConnectE2e, ConnectLabelSwitchDisconnectAndDecline) {
  DesktopEnvironment env(/*with_keyring=*/true);
  if (!env.keyring()) {
    GTEST_SKIP() << "gnome-keyring-daemon could not start here";
  }
  FakeGoogle google;
  const std::string address = "ada@example.com";
  const fs::path page_file = sign_in_browser::use_test_browser(env);
  for (const char* var : {"QUENMOOR_TEST_GOOGLE_ACCOUNTS_URL", "QUENMOOR_TEST_GOOGLE_OAUTH_URL",
                          "QUENMOOR_TEST_GOOGLE_GMAIL_URL", "QUENMOOR_TEST_GOOGLE_CALENDAR_URL"})
    env.set(var, google.base_url());
  env.set("GOOGLE_OAUTH_CLIENT_ID", FakeGoogle::kClientId);
  env.set("GOOGLE_OAUTH_CLIENT_SECRET", FakeGoogle::kClientSecret);
  auto b = google.behaviour();
  b.refresh_token_length = 3000;  // split over keyring entries
  google.set(b);

  WebDriverSession s(env, {});
  ASSERT_TRUE(sign_in_browser::open_connections(s)) << page_text(s);
  ASSERT_TRUE(s.click_when_there(std::string(kCard) + " [data-act='connect']"));
  // Without the Notion test settings nothing is pinned: no Notion card.
  EXPECT_EQ(s.execute("return !!document.querySelector(\"#modal [data-card='notion']\");"), false);
  ASSERT_TRUE(sign_in_browser::wait_for_account(s, kCard, page_file));

  // The browser's tab got the success page.
  ASSERT_NO_FATAL_FAILURE(sign_in_browser::expect_tab_page(
      page_file, "Quenmoor is connected to Google. You can close this tab and return to the app."));
  sign_in_browser::expect_connected_card(s, kCard, address, 5);

  // A label, typed and committed with Enter.
  s.execute("document.querySelector(arguments[0]).focus();",
            Json::array({std::string(kCard) + " [data-act='label']"}));
  s.press("Work");
  s.press(kEnter);
  ASSERT_TRUE(wait_for(
      [&] {
        auto status = invoke(s, "google_status");
        return status.contains("ok") && status["ok"]["accounts"].size() == 1 &&
               status["ok"]["accounts"][0]["label"] == "Work";
      },
      10000ms));

  // The switch off.
  ASSERT_TRUE(s.click_when_there(std::string(kCard) + " [data-act='toggle']"));
  ASSERT_TRUE(s.wait_until("const e = document.querySelector(\"" + std::string(kCard) +
                               " .card-status\"); return !!e && e.textContent === 'Turned off';",
                           10000ms));

  // Disconnect… empties the card, revokes at Google and leaves no entry.
  ASSERT_NO_FATAL_FAILURE(
      sign_in_browser::confirm_disconnect(s, kCard, "Disconnect " + address + "?"));
  ASSERT_TRUE(sign_in_browser::wait_for_no_account(s, kCard));
  EXPECT_EQ(google.revoked().size(), 1u);
  setenv("DBUS_SESSION_BUS_ADDRESS", env.env()["DBUS_SESSION_BUS_ADDRESS"].c_str(), 1);
  keys::LibsecretKeychain keyring;
  ASSERT_NO_FATAL_FAILURE(
      sign_in_browser::expect_no_entries(keyring, "tolvane-app.google", address));

  // A declined sign-in shows its toast.
  fs::remove(page_file);
  b.decline = true;
  google.set(b);
  ASSERT_TRUE(s.click_when_there(std::string(kCard) + " [data-act='connect']"));
  ASSERT_TRUE(
      s.wait_until("return document.body.innerText.includes("
                   "'Google authorisation was declined in the browser (access_denied)');",
                   60000ms))
      << page_text(s);
  ASSERT_TRUE(wait_for([&] { return fs::exists(page_file); }, 10000ms));
  EXPECT_NE(read_file(page_file).find("Google access was declined. You can close this tab."),
            std::string::npos);

  // No token anywhere the page or the app's own files could show it.
  ASSERT_GE(google.access_tokens().size(), 1u);
  sign_in_browser::expect_no_token_shown(s, env.home(), FakeGoogle::kMarker);
}

}  // namespace
}  // namespace qm::testing::google_connect_e2e_test
