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
using sign_in_browser::files_text;
using sign_in_browser::page_text;
using sign_in_browser::read_file;
using sign_in_browser::text_of;

constexpr const char* kCard = "#modal [data-card='google']";

TEST(GoogleConnectE2e, ConnectLabelSwitchDisconnectAndDecline) {
  DesktopEnvironment env(/*with_keyring=*/true);
  if (!env.keyring()) GTEST_SKIP() << "gnome-keyring-daemon could not start here";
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
  ASSERT_TRUE(s.wait_until(
      "return !!document.querySelector(\"" + std::string(kCard) + " li.account\");", 60000ms))
      << page_text(s) << read_file(page_file);

  // The browser's tab got the success page.
  ASSERT_TRUE(wait_for([&] { return fs::exists(page_file); }, 10000ms));
  const std::string page = read_file(page_file);
  EXPECT_EQ(page.substr(0, 4), "200\n") << page;
  EXPECT_NE(
      page.find("Quenmoor is connected to Google. You can close this tab and return to the app."),
      std::string::npos)
      << page;
  EXPECT_EQ(text_of(s, std::string(kCard) + " .account-address"), address);
  EXPECT_EQ(s.execute("return document.querySelectorAll(arguments[0]).length;",
                      Json::array({std::string(kCard) + " .scopes li"})),
            5);
  EXPECT_EQ(text_of(s, std::string(kCard) + " .card-status"), "Connected");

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
  ASSERT_TRUE(s.click_when_there(std::string(kCard) + " [data-act='disconnect']"));
  ASSERT_TRUE(s.wait_until("return !!document.querySelector('#stackedModal[open] h2');", 5000ms));
  EXPECT_EQ(text_of(s, "#stackedModal h2"), "Disconnect " + address + "?");
  ASSERT_TRUE(s.click_when_there("#stackedModal [data-act='confirm']"));
  ASSERT_TRUE(s.wait_until("const c = document.querySelector(\"" + std::string(kCard) +
                               "\"); return !!c && !c.querySelector('li.account');",
                           30000ms));
  EXPECT_EQ(google.revoked().size(), 1u);
  setenv("DBUS_SESSION_BUS_ADDRESS", env.env()["DBUS_SESSION_BUS_ADDRESS"].c_str(), 1);
  keys::LibsecretKeychain keyring;
  for (const std::string& account : {address, address + "#1", address + "#2"}) {
    auto entry = keyring.get("tolvane-app.google", account);
    ASSERT_TRUE(entry.ok()) << entry.error().full_text();
    EXPECT_FALSE(entry->has_value()) << account;
  }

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
  const Json seen = s.execute(
      "return document.documentElement.outerHTML + JSON.stringify(Object.entries(localStorage)) + "
      "JSON.stringify(Object.entries(sessionStorage));");
  ASSERT_TRUE(seen.is_string());
  EXPECT_EQ(seen.get<std::string>().find(FakeGoogle::kMarker), std::string::npos);
  ASSERT_GE(google.access_tokens().size(), 1u);
  EXPECT_EQ(files_text(env.home()).find(FakeGoogle::kMarker), std::string::npos);
}

}  // namespace
}  // namespace qm::testing::google_connect_e2e_test
