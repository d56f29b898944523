// Settings › About & updates in the real application: the error-report
// switch reads and stores its setting, and "Copy diagnostics…" shows the
// diagnostics text of this run and copies it.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"

namespace qm::testing::diagnostics_e2e_test {
namespace {

using namespace std::chrono_literals;

void open_about(WebDriverSession& s) {
  s.press(",", kControl);
  ASSERT_TRUE(s.click_when_there("#modal [data-section='about']"));
  ASSERT_TRUE(s.wait_until(
      "const w = document.querySelector('#reportsSwitch'); return !!w && !w.disabled;", 15000ms))
      << s.execute("return document.querySelector('#modal')?.innerText.slice(0, 400);");
}

TEST(DiagnosticsE2e, TheSwitchAndTheCopiedText) {
  DesktopEnvironment env;
  WebDriverSession s(env, {});
  ASSERT_TRUE(s.wait_until("return document.body.dataset.ready === 'ready';", 20000ms));

  // Nothing stored: on. Turned off, it stays off when the section is drawn
  // again from what the application read back.
  open_about(s);
  if (HasFatalFailure()) return;
  EXPECT_EQ(s.execute("return document.querySelector('#reportsSwitch').checked;"), true);
  ASSERT_TRUE(s.click_when_there("#reportsSwitch"));
  ASSERT_TRUE(s.wait_until(
      "const w = document.querySelector('#reportsSwitch'); return !w.disabled && !w.checked;",
      10000ms));
  s.press(kEscape);
  ASSERT_TRUE(s.wait_until("return !document.querySelector('dialog[open]');", 5000ms));
  open_about(s);
  if (HasFatalFailure()) return;
  EXPECT_EQ(s.execute("return document.querySelector('#reportsSwitch').checked;"), false);

  ASSERT_TRUE(s.click_when_there("#modal [data-act='copy-diagnostics']"));
  ASSERT_TRUE(s.wait_until("return !!document.querySelector('#stackedModal[open] pre');", 15000ms));
  const Json text = s.execute("return document.querySelector('#stackedModal pre').textContent;");
  ASSERT_TRUE(text.is_string());
  const std::string shown = text.get<std::string>();
  EXPECT_TRUE(shown.starts_with("Quenmoor diagnostics\n")) << shown;
  EXPECT_NE(shown.find("\nPlatform: linux-x86_64\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\nAccount: off in this build\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\nLast run: no crash\n"), std::string::npos) << shown;
  // This run's start is among the log's lines.
  EXPECT_NE(shown.find("\"code\":\"app_started\""), std::string::npos) << shown;

  // Pressed as a user would: a page's copy needs the user's own gesture.
  s.execute("document.querySelector(\"#stackedModal [data-act='copy']\").focus();");
  s.press(kEnter);
  ASSERT_TRUE(s.wait_until(
      "return document.querySelector('#stackedModal [data-status]').textContent.startsWith("
      "'Copied. Paste it into an email to ');",
      10000ms))
      << s.execute("return document.querySelector('#stackedModal [data-status]').textContent;");
  const Json pasted = invoke(s, "test:clipboard|text");
  EXPECT_EQ(pasted, (Json{{"ok", text}}));
}

}  // namespace
}  // namespace qm::testing::diagnostics_e2e_test
