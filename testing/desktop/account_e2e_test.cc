// A Quenmoor account as a user meets it, in the real window against the fake
// sign-in pool and the fake account service over TLS, with the private
// bus's own keyring: the sign-in screen with the e-mailed code typed into
// its boxes, the Account section of Settings as an individual and as an
// organisation's admin, a limit typed with a comma and one decimal, the
// billing portal handed to the system's browser (a recording one), a turn
// refused for want of a subscription with the checkout offered, a restart
// that keeps the session, and a revoked sign-in that ends it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fake_account/fake_account_api.h"
#include "harness.h"

namespace qm::testing::account_e2e_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string body_text(WebDriverSession& s) {
  return s.execute("return document.body.innerText;").dump();
}

// Nothing in `scope` is cut off: no element's content is wider than its box
// where it hides what overflows, and none reaches past the window.
Json clipped(WebDriverSession& s, const std::string& scope) {
  return s.execute(R"JS(
    const out = [];
    const root = document.querySelector(arguments[0]);
    if (!root) return ['no ' + arguments[0]];
    for (const e of root.querySelectorAll('*')) {
      const r = e.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      const st = getComputedStyle(e);
      const hides = st.overflowX === 'hidden' || st.overflowX === 'clip';
      if (hides && e.scrollWidth > e.clientWidth + 1) out.push('clips ' + e.className + ': ' + e.textContent.slice(0, 40));
      if (r.right > window.innerWidth + 1) out.push('past the window: ' + e.tagName + '.' + e.className);
    }
    return out.slice(0, 5);)JS",
                   Json::array({scope}));
}

void picture_both_sizes(WebDriverSession& s, const std::string& name, const std::string& scope) {
  for (auto [w, h] : {std::pair{820, 700}, std::pair{1280, 800}}) {
    s.set_window_size(w, h);
    EXPECT_TRUE(picture(s, QM_SCREENS_DIR, name + "-" + std::to_string(w))) << name;
    EXPECT_EQ(clipped(s, scope), Json::array()) << name << " at " << w;
  }
}

class AccountE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env_.keyring()) {
      GTEST_SKIP() << "gnome-keyring-daemon could not start here";
    }
    const fs::path ca = env_.home() / "account-ca.pem";
    write_text(ca, shared_test_certificates().ca_pem);
    env_.set("QUENMOOR_TEST_CA_FILE", ca.string());
    env_.set("QUENMOOR_ACCOUNT_CONFIG", Json{{"region", "ap-southeast-2"},
                                             {"user_pool_id", "pool"},
                                             {"client_id", pool_.client_id()},
                                             {"api_base_url", api_.base_url()},
                                             {"cognito_endpoint", pool_.endpoint()}}
                                            .dump());
    // The system's browser for https: the test browser, which only records
    // addresses off this computer.
    write_text(env_.home() / "data" / "applications" / "qm-test-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Test browser\nExec=\"" +
                   std::string(QM_TEST_OPENER_BINARY) + "\" \"" + ca.string() + "\" \"" +
                   opened_.string() + "\" %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n");
    write_text(env_.home() / "config" / "mimeapps.list",
               "[Default Applications]\nx-scheme-handler/https=qm-test-browser.desktop\n");
    pool_.add_user("jane.doe@example.com", true);
  }

  size_t refreshes() {
    size_t n = 0;
    for (const Json& body : pool_.bodies("InitiateAuth"))
      n += body.value("AuthFlow", "") == "REFRESH_TOKEN_AUTH" ? 1 : 0;
    return n;
  }

  // The billing pages asked for, in order (Me and the members are read
  // between them as the page watches for the change).
  std::vector<std::string> billing_calls() const {
    std::vector<std::string> out;
    for (const std::string& call : api_.calls())
      if (call.starts_with("POST /api/v1/billing/")) out.push_back(call);
    return out;
  }

  DesktopEnvironment env_;
  FakeCognito pool_;
  FakeAccountApi api_{pool_};
  fs::path opened_ = env_.home() / "opened.txt";
};

TEST_F(AccountE2e, SignInOrganisationLimitBillingRestartAndTheEnd) {
  const std::string address = "jane.doe@example.com";
  {
    WebDriverSession s(env_, {});
    ASSERT_TRUE(s.wait_until("return !!document.querySelector('#signIn #signInEmail');", 30000ms))
        << body_text(s);
    EXPECT_TRUE(s.execute("return document.getElementById('shell').inert === true;"));
    picture_both_sizes(s, "sign-in-email", "#signIn");
    s.execute("document.getElementById('signInEmail').focus();");
    s.press(address + kEnter);
    ASSERT_TRUE(s.wait_until("return !!document.querySelector('#signIn #signInCode');", 15000ms))
        << body_text(s);
    EXPECT_NE(body_text(s).find("We sent an 8-digit code to " + address), std::string::npos)
        << body_text(s);
    picture_both_sizes(s, "sign-in-code", "#signIn");
    const std::string code = pool_.last_code(address).value_or("");
    ASSERT_EQ(code.size(), 8u);
    // Typed digit by digit: the last one submits, with no button pressed.
    s.execute("document.getElementById('signInCode').focus();");
    s.press(code);
    ASSERT_TRUE(
        s.wait_until("return !document.getElementById('signIn') && "
                     "document.body.dataset.ready === 'ready';",
                     20000ms))
        << body_text(s);

    // Settings opens at Account, first of its sections.
    s.press(",", kControl);
    ASSERT_TRUE(s.wait_until(
        "return document.querySelector('#modal .settings-tab')?.dataset.section === 'account' && "
        "!!document.querySelector('#modal .account-section');",
        15000ms))
        << body_text(s);
    EXPECT_NE(body_text(s).find("Individual account"), std::string::npos);
    picture_both_sizes(s, "account-individual", "#modal");

    // An organisation, named in its dialog.
    ASSERT_TRUE(s.click_when_there("#modal [data-account-dialog='create']"));
    ASSERT_TRUE(s.wait_until("return !!document.getElementById('orgName');", 5000ms));
    s.execute("document.getElementById('orgName').focus();");
    s.press("Harbour Accounting" + std::string(kEnter));
    ASSERT_TRUE(s.wait_until("return !!document.querySelector('#memberList .members');", 15000ms))
        << body_text(s);
    EXPECT_EQ(api_.org_name(), "Harbour Accounting");
    // An invitation.
    s.execute("document.getElementById('inviteEmail').focus();");
    s.press("sam@example.com" + std::string(kEnter));
    ASSERT_TRUE(
        s.wait_until("return document.getElementById('inviteInfo')?.textContent === "
                     "'Invite sent to sam@example.com.';",
                     15000ms))
        << body_text(s);
    // The user's own limit, typed with a comma and one decimal.
    ASSERT_TRUE(s.wait_until(
        "return !!document.querySelector(\"#memberList [data-member-act='limit']\");", 15000ms));
    ASSERT_TRUE(s.click_when_there("#memberList [data-member-act='limit']"));
    ASSERT_TRUE(s.wait_until("return !!document.getElementById('limitAmount');", 5000ms));
    s.execute("const f = document.getElementById('limitAmount'); f.value = ''; f.focus();");
    s.press("1,234.5" + std::string(kEnter));
    ASSERT_TRUE(
        wait_for([&] { return api_.member_limit(pool_.sub_of(address)).has_value(); }, 15000ms));
    EXPECT_EQ(api_.member_limit(pool_.sub_of(address)), 1234500000);
    ASSERT_TRUE(s.wait_until("return !document.getElementById('limitAmount');", 15000ms));
    ASSERT_TRUE(s.wait_until("return !!document.querySelector('#memberList .members');", 15000ms));
    s.execute("document.getElementById('memberList').scrollIntoView({block: 'end'});");
    picture_both_sizes(s, "account-admin", "#modal");

    // A turn the service refuses for want of a subscription: the composer's
    // notice, whose Subscribe hands the checkout to the browser; a checkout
    // refused as a bad request opens the portal in its place.
    s.press(kEscape);
    ASSERT_TRUE(s.wait_until("return !document.querySelector('#modal .account-section');", 5000ms));
    ASSERT_EQ(create_project_by_keyboard(s, "Harbour Lane"), "");
    FakeReply refused = FakeReply::json(
        Json{{"error",
              {{"code", "payment_required"}, {"message", "This account needs a subscription."}}}},
        402);
    refused.headers.push_back({"x-quenmoor-error", "payment_required"});
    api_.reply_next("POST", "bedrock/*", refused);
    // What Me says from now on; the page last read it before this.
    api_.set_payment_required(true);
    api_.set_billing_status("cancelled");
    s.press("Draft the invoice for March" + std::string(kEnter));
    ASSERT_TRUE(
        s.wait_until("const n = document.getElementById('accountNotice'); return !n.hidden && "
                     "n.textContent.includes('Your subscription has ended.');",
                     20000ms))
        << body_text(s);
    const std::vector<std::string> asked = api_.calls();
    EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [](const std::string& call) {
      return call.starts_with("POST /api/v1/bedrock/");
    }));
    picture_both_sizes(s, "account-notice-payment", "#composer");
    fs::remove(opened_);
    ASSERT_TRUE(s.click_when_there("#accountNotice [data-billing='checkout']"));
    ASSERT_TRUE(wait_for([&] { return fs::exists(opened_); }, 15000ms)) << body_text(s);
    EXPECT_EQ(read_text(opened_), "recorded\n\nhttps://checkout.stripe.com/c/pay/cs_test_1");
    api_.set_checkout_refused(true);
    fs::remove(opened_);
    ASSERT_TRUE(s.click_when_there("#accountNotice [data-billing='checkout']"));
    ASSERT_TRUE(wait_for([&] { return fs::exists(opened_); }, 15000ms)) << body_text(s);
    EXPECT_EQ(read_text(opened_), "recorded\n\nhttps://billing.stripe.com/p/session/test_1");
    EXPECT_EQ(billing_calls(), (std::vector<std::string>{"POST /api/v1/billing/checkout",
                                                         "POST /api/v1/billing/checkout",
                                                         "POST /api/v1/billing/portal"}));
    api_.set_payment_required(false);
    api_.set_billing_status("");
    api_.set_checkout_refused(false);

    // From Settings, the billing portal goes to the system's browser, and
    // nowhere else.
    s.press(",", kControl);
    ASSERT_TRUE(s.wait_until("return !!document.querySelector(\"#modal [data-billing='portal']\");",
                             15000ms))
        << body_text(s);
    fs::remove(opened_);
    ASSERT_TRUE(s.click_when_there("#modal [data-billing='portal']"));
    ASSERT_TRUE(wait_for([&] { return fs::exists(opened_); }, 15000ms)) << body_text(s);
    EXPECT_EQ(read_text(opened_), "recorded\n\nhttps://billing.stripe.com/p/session/test_1");
    EXPECT_EQ(billing_calls().size(), 4u);
    EXPECT_EQ(billing_calls().back(), "POST /api/v1/billing/portal");
  }

  // A restart keeps the session: one renewal, and no sign-in screen.
  const size_t before = refreshes();
  {
    WebDriverSession s(env_, {});
    ASSERT_TRUE(s.wait_until("return document.body.dataset.ready === 'ready';", 30000ms))
        << body_text(s);
    EXPECT_FALSE(s.execute("return !!document.getElementById('signIn');"));
    ASSERT_TRUE(wait_for([&] { return refreshes() == before + 1; }, 15000ms)) << refreshes();

    // The sign-in revoked elsewhere: the next call ends the session.
    pool_.revoke_all();
    s.press(",", kControl);
    ASSERT_TRUE(s.wait_until("return !!document.querySelector('#signIn');", 20000ms))
        << body_text(s);
    EXPECT_NE(body_text(s).find("You've been signed out. Sign in again to keep working."),
              std::string::npos)
        << body_text(s);
    EXPECT_EQ(refreshes(), before + 2);

    // Signed in again, then out by the user's own hand.
    s.execute("document.getElementById('signInEmail').focus();");
    s.press(address + kEnter);
    ASSERT_TRUE(s.wait_until("return !!document.querySelector('#signIn #signInCode');", 15000ms));
    s.execute("document.getElementById('signInCode').focus();");
    s.press(pool_.last_code(address).value_or(""));
    ASSERT_TRUE(s.wait_until("return !document.getElementById('signIn');", 20000ms))
        << body_text(s);
    s.press(",", kControl);
    ASSERT_TRUE(s.click_when_there("#modal #accountSignOut"));
    ASSERT_TRUE(s.wait_until("return !!document.querySelector('#signIn #signInEmail');", 20000ms))
        << body_text(s);
    EXPECT_EQ(invoke(s, "account_session")["ok"]["signed_in"], false);
  }
}

}  // namespace
}  // namespace qm::testing::account_e2e_test
