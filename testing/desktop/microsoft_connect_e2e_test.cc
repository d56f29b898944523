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
using sign_in_browser::files_text;
using sign_in_browser::page_text;
using sign_in_browser::read_file;
using sign_in_browser::text_of;

constexpr const char* kCard = "#modal [data-card='microsoft']";

TEST(MicrosoftConnectE2e, ConnectListAndDisconnect) {
  DesktopEnvironment env(/*with_keyring=*/true);
  if (!env.keyring()) GTEST_SKIP() << "gnome-keyring-daemon could not start here";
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
  ASSERT_TRUE(s.wait_until(
      "return !!document.querySelector(\"" + std::string(kCard) + " li.account\");", 60000ms))
      << page_text(s) << read_file(page_file);

  // The browser's tab got the success page, answered after the save.
  ASSERT_TRUE(wait_for([&] { return fs::exists(page_file); }, 10000ms));
  const std::string page = read_file(page_file);
  EXPECT_EQ(page.substr(0, 4), "200\n") << page;
  EXPECT_NE(page.find("Quenmoor is connected to Microsoft. You can close this tab and return to "
                      "the app."),
            std::string::npos)
      << page;
  const Json status = invoke(s, "microsoft_status");
  ASSERT_TRUE(status.contains("ok")) << status.dump();
  EXPECT_EQ(status["ok"]["configured"], true);
  ASSERT_EQ(status["ok"]["accounts"].size(), 1u);
  EXPECT_EQ(status["ok"]["accounts"][0]["account_id"], id);
  EXPECT_EQ(text_of(s, std::string(kCard) + " .account-address"), *who.mail);
  EXPECT_EQ(s.execute("return document.querySelectorAll(arguments[0]).length;",
                      Json::array({std::string(kCard) + " .scopes li"})),
            4);
  EXPECT_EQ(text_of(s, std::string(kCard) + " .card-status"), "Connected");
  setenv("DBUS_SESSION_BUS_ADDRESS", env.env()["DBUS_SESSION_BUS_ADDRESS"].c_str(), 1);
  keys::LibsecretKeychain keyring;
  {
    auto entry = keyring.get("tolvane-app.microsoft", id);
    ASSERT_TRUE(entry.ok()) << entry.error().full_text();
    ASSERT_TRUE(entry->has_value());
    EXPECT_TRUE((*entry)->starts_with("qm-parts:3:"));
  }

  // Disconnect… empties the card and leaves no entry.
  ASSERT_TRUE(s.click_when_there(std::string(kCard) + " [data-act='disconnect']"));
  ASSERT_TRUE(s.wait_until("return !!document.querySelector('#stackedModal[open] h2');", 5000ms));
  EXPECT_EQ(text_of(s, "#stackedModal h2"), "Disconnect " + *who.mail + "?");
  ASSERT_TRUE(s.click_when_there("#stackedModal [data-act='confirm']"));
  ASSERT_TRUE(s.wait_until("const c = document.querySelector(\"" + std::string(kCard) +
                               "\"); return !!c && !c.querySelector('li.account');",
                           30000ms));
  for (const std::string& account : {id, id + "#1", id + "#2"}) {
    auto entry = keyring.get("tolvane-app.microsoft", account);
    ASSERT_TRUE(entry.ok()) << entry.error().full_text();
    EXPECT_FALSE(entry->has_value()) << account;
  }

  // No token anywhere the page or the app's own files could show it.
  const Json seen = s.execute(
      "return document.documentElement.outerHTML + JSON.stringify(Object.entries(localStorage)) + "
      "JSON.stringify(Object.entries(sessionStorage));");
  ASSERT_TRUE(seen.is_string());
  EXPECT_EQ(seen.get<std::string>().find(FakeMicrosoft::kMarker), std::string::npos);
  ASSERT_GE(microsoft.access_tokens().size(), 1u);
  EXPECT_EQ(files_text(env.home()).find(FakeMicrosoft::kMarker), std::string::npos);
}

}  // namespace
}  // namespace qm::testing::microsoft_connect_e2e_test
