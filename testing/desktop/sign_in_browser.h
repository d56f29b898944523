// What the end-to-end sign-in tests share: the test browser made the
// desktop's handler for web addresses (it writes the page it got to a file),
// reading the page, every file the app wrote but the keyring's own, and the
// checks of a connection card, its tab's page, its disconnect and what is
// left of its token.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fake_http/fake_http.h"
#include "harness.h"
#include "keys/keychain.h"

namespace qm::testing::sign_in_browser {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes the test browser the desktop's handler for web addresses.
inline void install_test_browser(DesktopEnvironment& env, const fs::path& page_file) {
  const fs::path ca = env.home() / "test-ca.pem";
  write_file(ca, shared_test_certificates().ca_pem);
  write_file(env.home() / "data" / "applications" / "qm-test-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Test browser\nExec=\"" +
                 std::string(QM_TEST_OPENER_BINARY) + "\" \"" + ca.string() + "\" \"" +
                 page_file.string() +
                 "\" %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
  write_file(env.home() / "config" / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/https=qm-test-browser.desktop\n"
             "x-scheme-handler/http=qm-test-browser.desktop\n");
}

inline Json text_of(WebDriverSession& s, const std::string& selector) {
  return s.execute("const e = document.querySelector(arguments[0]); return e && e.textContent;",
                   Json::array({selector}));
}

inline std::string page_text(WebDriverSession& s) {
  return s.execute("return document.body.innerText;").dump();
}

// Every file under `dir` but the keyring's own, which is where the token belongs.
inline std::string files_text(const fs::path& dir) {
  std::string all;
  for (const auto& e :
       fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied)) {
    if (!e.is_regular_file() || e.path().string().find("/keyrings/") != std::string::npos) continue;
    all += read_file(e.path());
  }
  return all;
}

// The test browser as the desktop's handler, writing its page to the
// file returned, and the test authority trusted by the connectors.
inline fs::path use_test_browser(DesktopEnvironment& env) {
  const fs::path page_file = env.home() / "browser-page.txt";
  install_test_browser(env, page_file);
  env.set("QUENMOOR_TEST_CA_FILE", (env.home() / "test-ca.pem").string());
  return page_file;
}

// The page ready, with Settings open at Connections.
inline bool open_connections(WebDriverSession& s) {
  using namespace std::chrono_literals;
  if (!s.wait_until("return document.body.dataset.ready === 'ready';", 30000ms)) return false;
  s.press(",", kControl);
  return s.click_when_there("#modal [data-section='connections']");
}

// The browser's tab got its page: a 200 holding `sentence`.
inline void expect_tab_page(const fs::path& page_file, const std::string& sentence) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(wait_for([&] { return fs::exists(page_file); }, 10000ms));
  const std::string page = read_file(page_file);
  EXPECT_EQ(page.substr(0, 4), "200\n") << page;
  EXPECT_NE(page.find(sentence), std::string::npos) << page;
}

// Waits until `card` lists an account (the sign-in in the browser done).
inline ::testing::AssertionResult wait_for_account(WebDriverSession& s, const std::string& card,
                                                   const fs::path& page_file) {
  using namespace std::chrono_literals;
  if (s.wait_until("return !!document.querySelector(\"" + card + " li.account\");", 60000ms))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << page_text(s) << read_file(page_file);
}

// The account `card` lists: its address, `scopes` scope lines, connected.
inline void expect_connected_card(WebDriverSession& s, const std::string& card,
                                  const std::string& address, int scopes) {
  EXPECT_EQ(text_of(s, card + " .account-address"), address);
  EXPECT_EQ(s.execute("return document.querySelectorAll(arguments[0]).length;",
                      Json::array({card + " .scopes li"})),
            scopes);
  EXPECT_EQ(text_of(s, card + " .card-status"), "Connected");
}

// "Disconnect…" in `card`, and its dialog, titled `title`, confirmed.
inline void confirm_disconnect(WebDriverSession& s, const std::string& card,
                               const std::string& title) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(s.click_when_there(card + " [data-act='disconnect']"));
  ASSERT_TRUE(s.wait_until("return !!document.querySelector('#stackedModal[open] h2');", 5000ms));
  EXPECT_EQ(text_of(s, "#stackedModal h2"), title);
  ASSERT_TRUE(s.click_when_there("#stackedModal [data-act='confirm']"));
}

// Waits until `card` lists no account.
inline bool wait_for_no_account(WebDriverSession& s, const std::string& card) {
  using namespace std::chrono_literals;
  return s.wait_until("const c = document.querySelector(\"" + card +
                          "\"); return !!c && !c.querySelector('li.account');",
                      30000ms);
}

// No keyring entry of `service` left for `account`, nor for the parts a
// long token was split into.
inline void expect_no_entries(keys::LibsecretKeychain& keyring, const std::string& service,
                              const std::string& account) {
  for (const std::string& key : {account, account + "#1", account + "#2"}) {
    auto entry = keyring.get(service, key);
    ASSERT_TRUE(entry.ok()) << entry.error().full_text();
    EXPECT_FALSE(entry->has_value()) << key;
  }
}

// `marker`, which every token the fake issued holds, is nowhere the page,
// its storage or the app's own files under `home` could show it.
inline void expect_no_token_shown(WebDriverSession& s, const fs::path& home,
                                  const std::string& marker) {
  const Json seen = s.execute(
      "return document.documentElement.outerHTML + JSON.stringify(Object.entries(localStorage)) + "
      "JSON.stringify(Object.entries(sessionStorage));");
  ASSERT_TRUE(seen.is_string());
  EXPECT_EQ(seen.get<std::string>().find(marker), std::string::npos);
  EXPECT_EQ(files_text(home).find(marker), std::string::npos);
}

}  // namespace qm::testing::sign_in_browser
