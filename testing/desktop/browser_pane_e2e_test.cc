// The browser pane of the real window, by keyboard: a fixture site typed
// into the address bar is drawn in the pane, the user types into the page
// and answers its confirm in the pane's dialog, picks a file through the
// native dialog (answered by the test switch), hands the browser back, and
// another chat shows nothing of this one. Pictures of both themes are kept.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fake_http/fake_http.h"
#include "harness.h"

namespace qm::testing::browser_pane_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPage = R"(<!doctype html><title>Start</title>
<style>body{margin:0;background:#2a7}</style>
<input id="q" autofocus oninput="document.title = 'Typed ' + this.value"
  onkeydown="if (event.key === 'Enter') document.title = confirm('Go on?') ? 'Confirmed' : 'Refused'">
<input type="file" id="f" onchange="document.title = 'Chose ' + this.files[0].name">)";

std::string pane_text(WebDriverSession& s) {
  return s.execute("return document.querySelector('.browser-pane').innerText;").dump();
}

std::string title_is(const std::string& title) {
  return "return (window.__qmBrowserTitle = [...document.querySelectorAll('#panelTabs "
         "[data-tab^=\"page:\"]')]"
         ".map(t => t.querySelector('.tab-main').textContent.trim()).join('|')) === " +
         Json(title).dump() + ";";
}

TEST(BrowserPane, AFixtureSiteIsDrawnTypedIntoAnsweredGivenAFileAndHandedBack) {
  FakeHttp site{FakeHttp::Options{.tls = true, .server_names = {"shop.test"}}};
  site.route("GET", "/",
             [](const FakeRequest&) { return FakeReply::text(200, kPage, "text/html"); });
  DesktopEnvironment env;
  if (!env.keyring()) {
    GTEST_SKIP() << "gnome-keyring-daemon could not start here";
  }
  env.set("QUENMOOR_TEST_BROWSER_SITES", "shop.test=" + std::to_string(site.port()));
  // The browser trusts the fixture's authority through the HOME's own
  // certificate database, as the engine's live tests do.
  const fs::path nss = env.home() / ".pki/nssdb";
  fs::create_directories(nss);
  { std::ofstream(env.home() / "authority.pem") << shared_test_certificates().ca_pem; }
  ASSERT_EQ(std::system(("certutil -d sql:'" + nss.string() + "' -N --empty-password").c_str()), 0);
  ASSERT_EQ(std::system(("certutil -d sql:'" + nss.string() +
                         "' -A -t C,, -n 'Quenmoor test authority' -i '" +
                         (env.home() / "authority.pem").string() + "'")
                            .c_str()),
            0);
  WebDriverSession s(env, {});
  s.set_window_size(1280, 800);
  ASSERT_TRUE(s.wait_until("return document.body.dataset.ready === 'ready';", 30000ms));
  ASSERT_EQ(create_project_by_keyboard(s, "Corner Shop"), "");

  // The browser's toggle, by keyboard; the empty pane puts the focus in the address bar.
  ASSERT_TRUE(tab_to(s, "#toggleBrowser")) << focused_markup(s);
  s.press(kEnter);
  ASSERT_TRUE(s.wait_until("return document.activeElement.id === 'browserAddress';", 10000ms))
      << focused_markup(s);
  s.press(std::string("shop.test") + kEnter);
  ASSERT_TRUE(s.wait_until(title_is("Start"), 30000ms))
      << pane_text(s)
      << s.execute(
             "return window.__qmBrowserTitle + ' ' + "
             "document.getElementById('panelTabs').innerHTML.length + ' ' + "
             "document.getElementById('browserAddress').value;");
  // The page's green is drawn on the canvas.
  ASSERT_TRUE(s.wait_until(R"JS(
    const c = document.getElementById('browserCanvas');
    if (c.hidden || c.width < 100) return false;
    const p = c.getContext('2d').getImageData(c.width / 2, c.height / 2, 1, 1).data;
    return p[0] === 0x22 || (p[1] > 0x90 && p[0] < 0x50);
  )JS",
                           20000ms))
      << pane_text(s);
  EXPECT_EQ(s.execute("return document.getElementById('browserStatus').textContent;"),
            "You're in control");

  // Typing goes to the page; Enter opens its confirm in the pane's dialog.
  ASSERT_TRUE(s.wait_until("return document.activeElement.id === 'browserKeys';", 10000ms))
      << focused_markup(s);
  s.press("abc");
  ASSERT_TRUE(s.wait_until(title_is("Typed abc"), 15000ms))
      << s.execute("return window.__qmBrowserTitle;");
  s.press(kEnter);
  ASSERT_TRUE(s.wait_until("return !document.getElementById('browserDialog').hidden;", 15000ms))
      << pane_text(s);
  EXPECT_EQ(s.execute("return document.getElementById('browserDialogText').textContent;"),
            "Go on?");
  s.press(kEnter);
  ASSERT_TRUE(s.wait_until(title_is("Confirmed"), 15000ms))
      << s.execute("return window.__qmBrowserTitle;");

  // A file through the native dialog, which the test switch answers.
  const fs::path file = env.home() / "price-list.txt";
  { std::ofstream(file) << "prices"; }
  ASSERT_EQ(invoke(s, "test:dialog|answer_next", {{"paths", Json::array({file.string()})}}),
            (Json{{"ok", nullptr}}));
  s.execute("document.getElementById('browserKeys').focus();");
  s.press(kTab);
  s.press(" ");
  ASSERT_TRUE(s.wait_until(title_is("Chose price-list.txt"), 15000ms))
      << s.execute("return window.__qmBrowserTitle;");
  EXPECT_EQ(invoke(s, "test:dialog|last_pane"),
            (Json{{"ok",
                   {{"title", "Choose a file to upload to shop.test"},
                    {"filter", nullptr},
                    {"multiple", false}}}}));

  const fs::path screens = fs::path(QM_SCREENS_DIR);
  fs::create_directories(screens);
  EXPECT_TRUE(s.screenshot(screens / "browser-pane-light.png"));
  EXPECT_EQ(set_theme(s, "dark"), (Json{{"ok", nullptr}}));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(s.screenshot(screens / "browser-pane-dark.png"));
  EXPECT_EQ(set_theme(s, nullptr), (Json{{"ok", nullptr}}));

  // Hand back, by keyboard: the pane's Ctrl+L leaves the page for the
  // address bar, and the control button is next.
  s.press("l", kControl);
  ASSERT_TRUE(tab_to(s, "#browserControl")) << focused_markup(s);
  s.press(kEnter);
  ASSERT_TRUE(s.wait_until(
      "return document.getElementById('browserStatus').textContent === \"Quenmoor's view\";",
      10000ms))
      << pane_text(s);

  // Another chat: its pane has no picture of this one.
  s.execute("document.getElementById('prompt').focus();");
  s.press("n", kControl);
  ASSERT_TRUE(s.wait_until("return !!document.querySelector('#picker .picker-field');", 10000ms));
  s.press(kEnter);
  ASSERT_TRUE(
      s.wait_until("return !document.getElementById('browserEmpty').hidden && "
                   "document.getElementById('browserCanvas').hidden;",
                   10000ms))
      << pane_text(s);
}

}  // namespace
}  // namespace qm::testing::browser_pane_e2e_test
