// Settings › About & updates in the real application: a run with accounts
// off offers no error-report switch, the setting reads and stores what it
// is given, and "Copy diagnostics…" shows the diagnostics text of this run
// and copies it.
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
      "return !!document.querySelector('#modal [data-act=\"copy-diagnostics\"]');", 15000ms))
      << s.execute("return document.querySelector('#modal')?.innerText.slice(0, 400);");
}

TEST(DiagnosticsE2e, NoReportSwitchWithAccountsOffAndTheCopiedText) {
  DesktopEnvironment env;
  WebDriverSession s(env, {});
  ASSERT_TRUE(s.wait_until("return document.body.dataset.ready === 'ready';", 20000ms));

  // A run with accounts off has no account to send reports with: no switch,
  // and a word on why.
  open_about(s);
  if (HasFatalFailure()) return;
  EXPECT_EQ(s.execute("return [!!document.querySelector('#reportsSwitch'), "
                      "document.querySelector('#modal .settings-panel').textContent.includes("
                      "'Quenmoor accounts are off, so it sends no error reports.')];"),
            Json::array({false, true}));
  EXPECT_TRUE(pictures_in_both_themes(s, QM_SCREENS_DIR, "settings-about-accounts-off").empty());

  // The setting itself: nothing stored reads as on; once off it stays off.
  EXPECT_EQ(invoke(s, "error_reports"), (Json{{"ok", true}}));
  EXPECT_EQ(invoke(s, "error_reports_set", {{"on", false}}), (Json{{"ok", nullptr}}));
  EXPECT_EQ(invoke(s, "error_reports"), (Json{{"ok", false}}));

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
