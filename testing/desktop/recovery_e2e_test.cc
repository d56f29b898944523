// The recovery key as a user meets it in the real window: saved from
// Settings through its two dialogs, then, after the keyring lost the install
// key, the unlock screen in place of the page, its restore view refusing an
// empty and a wrong key, Back forgetting what was typed, and the saved key
// typed in small letters opening the same project again. Against the real
// executable with the private bus's own keyring.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "harness.h"

namespace qm::testing {
namespace {

using namespace std::chrono_literals;

bool page_is_ready(WebDriverSession& s) {
  return s.wait_until("return document.body.dataset.ready === 'ready';", 30000ms);
}

Json text_of(WebDriverSession& s, const std::string& selector) {
  return s.execute("const e = document.querySelector(arguments[0]); return e && e.textContent;",
                   Json::array({selector}));
}

std::string page_text(WebDriverSession& s) {
  return s.execute("return document.body.innerText;").dump();
}

// The alert of the unlock screen's current view, once one is drawn.
Json unlock_alert(WebDriverSession& s) {
  s.wait_until("return !!document.querySelector('#unlock [role=alert]');", 10000ms);
  return text_of(s, "#unlock [role=alert]");
}

TEST(DesktopRecovery, TheKeySavedInSettingsOpensTheChatsAgainFromTheUnlockScreen) {
  DesktopEnvironment env(/*with_keyring=*/true);
  if (!env.keyring()) {
    GTEST_SKIP() << "gnome-keyring-daemon could not start here";
  }
  std::string key;
  pid_t app = -1;
  {
    WebDriverSession s(env, {});
    ASSERT_TRUE(page_is_ready(s)) << page_text(s);
    ASSERT_EQ(create_project_by_keyboard(s, "Harbour Lane"), "");

    // Settings › Approvals & security › Save recovery key…
    s.press(",", kControl);
    ASSERT_TRUE(s.click_when_there("#modal [data-section='security']"));
    ASSERT_TRUE(s.click_when_there("#modal [data-act='recovery']"));
    ASSERT_TRUE(s.wait_until("return !!document.querySelector('#stackedModal[open] h2');", 5000ms));
    EXPECT_EQ(text_of(s, "#stackedModal h2"), "Save your recovery key");
    ASSERT_TRUE(s.click_when_there("#stackedModal [data-act='show']"));
    ASSERT_TRUE(s.wait_until("return !!document.getElementById('recoveryKeyText');", 15000ms));
    EXPECT_EQ(text_of(s, "#stackedModal h2"), "Your recovery key");
    key = text_of(s, "#recoveryKeyText").get<std::string>();
    ASSERT_EQ(key.rfind("QM1-", 0), 0u) << key;
    // Done waits for the box that says the key was saved.
    EXPECT_EQ(s.execute("return document.querySelector(\"[data-act='done']\").disabled;"), true);
    ASSERT_TRUE(s.click_when_there("#savedKey"));
    EXPECT_EQ(s.execute("return document.querySelector(\"[data-act='done']\").disabled;"), false);
    ASSERT_TRUE(s.click_when_there("[data-act='done']"));
    EXPECT_TRUE(
        s.wait_until("return !document.getElementById('recoveryKeyText') && "
                     "!document.body.innerHTML.includes(" +
                         Json(key).dump() + ");",
                     5000ms))
        << "the key stayed in the page";
    app = s.app_pid();
  }
  // One instance at a time: the next start must not hand over to this one.
  ASSERT_TRUE(wait_for([&] { return process_gone(app); }, 20000ms));

  // The keyring loses the install key, as a reset keyring would.
  ASSERT_EQ(lose_install_key(env), "");

  WebDriverSession s(env, {});
  ASSERT_TRUE(s.wait_until("return !!document.querySelector('#unlock h2');", 30000ms))
      << page_text(s);
  EXPECT_EQ(text_of(s, "#unlock h2"), "Quenmoor can't unlock your chats");
  EXPECT_NE(page_text(s).find("the key that unlocks them is missing from your desktop keyring."),
            std::string::npos)
      << page_text(s);
  EXPECT_EQ(s.execute("return document.getElementById('shell').inert;"), true)
      << "the page behind the screen can be used";
  EXPECT_EQ(s.execute("return document.body.dataset.ready === undefined;"), true);

  // By keyboard: the first button is Restore with recovery key.
  ASSERT_TRUE(s.wait_until("return document.activeElement.dataset.act === 'to-restore';", 5000ms))
      << focused_markup(s);
  s.press(kEnter);
  ASSERT_TRUE(s.wait_until("return document.activeElement.id === 'recoveryKey';", 5000ms))
      << focused_markup(s);
  EXPECT_EQ(text_of(s, "#unlock h2"), "Restore with your recovery key");
  s.press(kEnter);
  EXPECT_EQ(unlock_alert(s), "Enter your recovery key.");

  // A wrong key is refused and stays in the field, the error above the buttons.
  ASSERT_TRUE(s.wait_until("return document.activeElement.id === 'recoveryKey';", 5000ms));
  s.press(std::string("QM1-WRONG") + kEnter);
  ASSERT_TRUE(
      s.wait_until("const a = document.querySelector('#unlock [role=alert]');"
                   "return !!a && a.textContent !== 'Enter your recovery key.';",
                   15000ms))
      << page_text(s);
  EXPECT_EQ(s.execute("return document.getElementById('recoveryKey').value;"), "QM1-WRONG");
  EXPECT_EQ(s.execute("return document.body.dataset.ready === undefined;"), true);

  // Back forgets it: the restore view opens empty again.
  ASSERT_TRUE(tab_to(s, "#unlock [data-act='back']")) << focused_markup(s);
  s.press(kEnter);
  ASSERT_TRUE(s.wait_until("return document.activeElement.dataset.act === 'to-restore';", 5000ms))
      << focused_markup(s);
  EXPECT_EQ(s.execute("return !!document.querySelector('#unlock [role=alert]');"), false);
  s.press(kEnter);
  ASSERT_TRUE(s.wait_until("return document.activeElement.id === 'recoveryKey';", 5000ms));
  EXPECT_EQ(s.execute("return document.getElementById('recoveryKey').value;"), "");

  // The saved key, typed without capitals, opens the chats again.
  std::string typed = key;
  std::transform(typed.begin(), typed.end(), typed.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  s.press(typed + kEnter);
  ASSERT_TRUE(page_is_ready(s)) << page_text(s);
  EXPECT_EQ(s.execute("return !document.getElementById('unlock') && "
                      "!document.getElementById('shell').inert;"),
            true);
  EXPECT_TRUE(s.wait_until("return document.body.innerText.includes('Harbour Lane');", 15000ms))
      << page_text(s);
}

}  // namespace
}  // namespace qm::testing
