// The account, organisation and billing commands through the dispatcher,
// against the fake pool and the fake account API over TLS, with the
// session's keys in a real encrypted store and billing pages handed to a
// recording opener.
#include <gtest/gtest.h>

#include <future>

#include "base/random.h"
#include "desktop/accounts/accounts.h"
#include "desktop/commands/command_bodies.h"
#include "fake_account/fake_account_api.h"
#include "keys/keychain.h"

namespace qm::desktop::account_commands_test {

namespace fs = std::filesystem;

class AccountsApp final : public App {
 public:
  std::shared_ptr<Channel> channel(uint64_t) override { return nullptr; }
  void emit(std::string_view, const Json&) override {}
};

class Answered final : public Responder {
 public:
  void answer(Answer a) override { promise.set_value(std::move(a)); }
  std::promise<Answer> promise;
};

const std::string kNotConfigured =
    R"({"code":"not_configured","message":"Quenmoor accounts aren't set up in this build."})";
const std::string kBadLimit =
    R"({"code":"bad_request","message":"A monthly limit must be a whole number of micros."})";
const std::string kUnusableName =
    R"({"code":"bad_request","message":"That name can't be used to find a member, invite or organisation."})";
const std::string kNotStripe =
    R"({"code":"internal","message":"Quenmoor's servers sent a billing page that isn't Stripe's, so it wasn't opened."})";

class AccountCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("qm-account-commands-" + random_hex(8));
    cell_ = std::make_shared<StoreCell>(dir_ / "events.db", keychain_);
    account::AccountServiceParts parts;
    parts.config.region = "ap-southeast-2";
    parts.config.user_pool_id = "pool";
    parts.config.client_id = pool_.client_id();
    parts.config.api_base_url = api_.base_url();
    parts.config.cognito_endpoint = pool_.endpoint();
    parts.keychain = account::session_keychain(keychain_);
    parts.store = std::make_shared<StoreAccountKv>(cell_);
    parts.runtime = &runtime_;
    parts.trust.trusted_roots_pem = api_.http().ca_pem();
    service_ = std::make_shared<account::AccountService>(std::move(parts));
    service_->set_state_notifier([this](account::AccountStateKind kind) {
      std::lock_guard lock(mutex_);
      states_.push_back(std::string(account::account_state_word(kind)));
    });
    auto accounts = std::make_shared<Accounts>(service_, [this](const std::string& url) {
      std::lock_guard lock(mutex_);
      opened_.push_back(url);
      if (opener_fails_) return Result<void, std::string>(Err(std::string("no handler")));
      return Result<void, std::string>();
    });
    state_.manage(Service::accounts, accounts);
    install_command_bodies(dispatcher_);
    off_state_.manage(Service::accounts, std::make_shared<Accounts>());
    install_command_bodies(off_dispatcher_);
  }
  void TearDown() override {
    runtime_.wait_idle(std::chrono::seconds(10));
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Answer call(Dispatcher& dispatcher, const std::string& name, const std::string& args) {
    auto responder = std::make_shared<Answered>();
    auto future = responder->promise.get_future();
    dispatcher.dispatch(name, Json::parse(args), responder);
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << name << " was never answered";
      return Answer::fail("no answer");
    }
    return future.get();
  }
  // The answer's text: the JSON of a success, the sentence of a failure.
  std::string run(const std::string& name, const std::string& args = "{}") {
    Answer a = call(dispatcher_, name, args);
    return a.ok() ? a.json_text() : a.value.get<std::string>();
  }
  std::string run_off(const std::string& name, const std::string& args = "{}") {
    Answer a = call(off_dispatcher_, name, args);
    return a.ok() ? a.json_text() : a.value.get<std::string>();
  }
  void sign_in(const std::string& email) {
    if (pool_.sub_of(email).empty()) pool_.add_user(email, true);
    const std::string sent = run("account_start_sign_in", Json{{"email", email}}.dump());
    ASSERT_NE(sent.find("\"digits\""), std::string::npos) << sent;
    const std::string done =
        run("account_submit_code", Json{{"code", pool_.last_code(email).value_or("")}}.dump());
    ASSERT_NE(done.find("\"signed_in\":true"), std::string::npos) << done;
  }
  // The last request below the API's prefix: "METHOD path body".
  std::string last_call() {
    const auto requests = api_.http().requests();
    for (auto it = requests.rbegin(); it != requests.rend(); ++it)
      if (it->path.starts_with("/api/")) return it->method + " " + it->path + " " + it->body;
    return "";
  }
  size_t api_calls() { return api_.calls().size(); }
  std::vector<std::string> states() {
    std::lock_guard lock(mutex_);
    return states_;
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }

  fs::path dir_;
  std::shared_ptr<keys::MemoryKeychain> keychain_ = std::make_shared<keys::MemoryKeychain>();
  std::shared_ptr<StoreCell> cell_;
  testing::FakeCognito pool_;
  testing::FakeAccountApi api_{pool_};
  Runtime runtime_{2, 2};
  std::shared_ptr<account::AccountService> service_;
  AccountsApp app_;
  ManagedState state_;
  Dispatcher dispatcher_{app_, state_, runtime_};
  ManagedState off_state_;
  Dispatcher off_dispatcher_{app_, off_state_, runtime_};
  std::mutex mutex_;
  std::vector<std::string> states_;
  std::vector<std::string> opened_;
  bool opener_fails_ = false;
};

TEST_F(AccountCommands, WithoutAccountsEveryCommandSaysSo) {
  const std::pair<const char*, const char*> calls[] = {
      {"account_me", "{}"},
      {"account_leave", "{}"},
      {"account_accept_invite", R"({"accountId":"o"})"},
      {"account_decline_invite", R"({"accountId":"o"})"},
      {"account_create_org", R"({"name":"N"})"},
      {"account_update_org", R"({"name":null})"},
      {"account_members", "{}"},
      {"account_invite", R"({"email":"a@example.com"})"},
      {"account_revoke_invite", R"({"email":"a@example.com"})"},
      {"account_update_member", R"({"sub":"s","monthlyLimitMicros":5})"},
      {"account_remove_member", R"({"sub":"s"})"},
      {"account_billing_checkout", "{}"},
      {"account_billing_portal", "{}"},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(run_off(name, args), kNotConfigured) << name;
  EXPECT_EQ(run_off("account_session"),
            R"({"enabled":false,"signed_in":false,"email":null,"sub":null})");
  // The argument reader and the limit come first.
  EXPECT_EQ(run_off("account_accept_invite").find("invalid args `accountId`"), 0u);
  EXPECT_EQ(run_off("account_update_member", R"({"sub":"s","monthlyLimitMicros":1.5})"), kBadLimit);
  EXPECT_EQ(run_off("account_update_org", R"({"monthlyLimitMicros":"100"})"), kBadLimit);
  EXPECT_TRUE(opened().empty());
}

TEST(AccountCommandsLimit, MonthlyLimitMicrosAsItCame) {
  using account::LimitChange;
  const std::pair<const char*, std::optional<LimitChange>> cases[] = {
      {"{}", LimitChange::keep()},
      {"[1]", LimitChange::keep()},
      {"5", LimitChange::keep()},
      {R"({"monthlyLimitMicros":null})", LimitChange::remove()},
      {R"({"monthlyLimitMicros":0})", LimitChange::set(0)},
      {R"({"monthlyLimitMicros":25000000})", LimitChange::set(25000000)},
      {R"({"monthlyLimitMicros":-1})", LimitChange::set(-1)},
      {R"({"monthlyLimitMicros":9223372036854775807})", LimitChange::set(INT64_MAX)},
      {R"({"monthlyLimitMicros":-9223372036854775808})", LimitChange::set(INT64_MIN)},
      {R"({"monthlyLimitMicros":9223372036854775808})", std::nullopt},
      {R"({"monthlyLimitMicros":1.5})", std::nullopt},
      {R"({"monthlyLimitMicros":100.0})", std::nullopt},
      {R"({"monthlyLimitMicros":5.0})", std::nullopt},
      {R"({"monthlyLimitMicros":1e6})", std::nullopt},
      {R"({"monthlyLimitMicros":"100"})", std::nullopt},
      {R"({"monthlyLimitMicros":true})", std::nullopt},
      {R"({"monthlyLimitMicros":[]})", std::nullopt},
      {R"({"monthlyLimitMicros":{}})", std::nullopt},
  };
  for (const auto& [args, want] : cases) {
    auto read = monthly_limit_arg(Json::parse(args));
    if (want) {
      ASSERT_TRUE(read.ok()) << args;
      EXPECT_EQ(*read, *want) << args;
    } else {
      ASSERT_FALSE(read.ok()) << args;
      EXPECT_EQ(read.error(), kBadLimit);
    }
  }
}

TEST_F(AccountCommands, EachCommandsRequestAsTheServiceSeesIt) {
  EXPECT_EQ(run("account_session"),
            R"({"enabled":true,"signed_in":false,"email":null,"sub":null})");
  EXPECT_EQ(run("account_me"), R"({"code":"unauthenticated","message":"Sign in to Quenmoor."})");
  sign_in("a@example.com");
  EXPECT_EQ(
      run("account_session"),
      R"({"enabled":true,"signed_in":true,"email":"a@example.com","sub":"sub-a@example.com"})");
  const std::string me = run("account_me");
  EXPECT_EQ(me.rfind(R"({"sub":"sub-a@example.com","email":"a@example.com",)", 0), 0u) << me;
  EXPECT_EQ(last_call(), "GET /api/v1/me ");
  EXPECT_NE(
      run("account_create_org", R"({"name":" Harbour "})").find(R"("account_kind":"organisation")"),
      std::string::npos);
  EXPECT_EQ(last_call(), R"(POST /api/v1/org {"name":" Harbour "})");
  api_.add_member("b@example.com", "sub/b c", "member");
  struct Step {
    const char* command;
    const char* args;
    const char* request;
  };
  const Step steps[] = {
      {"account_invite", R"({"email":" Cee+1@Example.com "})",
       R"(POST /api/v1/org/invites {"email":"Cee+1@Example.com"})"},
      {"account_members", "{}", "GET /api/v1/org/members "},
      {"account_update_member", R"({"sub":"sub/b c","role":"admin"})",
       R"(PATCH /api/v1/org/members/sub%2Fb%20c {"role":"admin"})"},
      {"account_update_member", R"({"sub":"sub/b c","monthlyLimitMicros":null})",
       R"(PATCH /api/v1/org/members/sub%2Fb%20c {"monthly_limit":null})"},
      {"account_update_member",
       R"({"sub":"sub/b c","role":{"member":null},"monthlyLimitMicros":250})",
       R"(PATCH /api/v1/org/members/sub%2Fb%20c {"role":"member","monthly_limit":{"micros":250,"currency":"AUD"}})"},
      {"account_update_member", R"({"sub":"sub/b c","role":null})",
       "PATCH /api/v1/org/members/sub%2Fb%20c {}"},
      {"account_update_org", R"({"name":null})", "PATCH /api/v1/org {}"},
      {"account_update_org", R"({"monthlyLimitMicros":1234500000})",
       R"(PATCH /api/v1/org {"monthly_limit":{"micros":1234500000,"currency":"AUD"}})"},
      {"account_update_org", R"({"name":"Dock","monthlyLimitMicros":null})",
       R"(PATCH /api/v1/org {"name":"Dock","monthly_limit":null})"},
      {"account_revoke_invite", R"({"email":" Cee+1@Example.com "})",
       "DELETE /api/v1/org/invites/Cee+1@Example.com "},
      {"account_remove_member", R"({"sub":"sub/b c"})", "DELETE /api/v1/org/members/sub%2Fb%20c "},
      {"account_accept_invite", R"({"accountId":"a/b c?"})",
       "POST /api/v1/me/invites/a%2Fb%20c%3F/accept "},
      {"account_decline_invite", R"({"accountId":" o "})",
       "POST /api/v1/me/invites/%20o%20/decline "},
      {"account_leave", "{}", "POST /api/v1/me/leave "},
  };
  for (const auto& step : steps) {
    const std::string answer = run(step.command, step.args);
    EXPECT_EQ(last_call(), step.request) << answer;
  }
  EXPECT_EQ(api_.org_name(), "Dock");
  EXPECT_EQ(api_.org_limit(), std::nullopt);
  EXPECT_EQ(api_.member_limit("sub/b c"), 250);
  // What the service answered, written again in each record's own order.
  api_.make_org("a@example.com", "Harbour");
  api_.add_invite("d@example.com");
  EXPECT_EQ(run("account_invite", R"({"email":"d@example.com"})"),
            R"({"code":"invite_exists","message":"That address already has an invitation."})");
  EXPECT_EQ(run("account_revoke_invite", R"({"email":"d@example.com"})"), "null");
  const std::string view = run("account_members");
  EXPECT_EQ(
      view.rfind(
          R"({"period":"2026-12","members":[{"sub":"sub/b c","email":"b@example.com","role":"member","status":"removed",)",
          0),
      0u)
      << view;
  EXPECT_EQ(run("account_update_member", R"({"sub":"sub-a@example.com","role":"member"})"),
            R"({"code":"last_admin","message":"An organisation needs an admin."})");
}

TEST_F(AccountCommands, NamesThatWouldLeaveTheirSegmentAreRefusedFirst) {
  sign_in("a@example.com");
  const size_t before = api_calls();
  const std::pair<const char*, const char*> calls[] = {
      {"account_remove_member", R"({"sub":".."})"},
      {"account_remove_member", R"({"sub":"."})"},
      {"account_remove_member", R"({"sub":""})"},
      {"account_update_member", R"({"sub":"..","role":"admin"})"},
      {"account_revoke_invite", R"({"email":"  "})"},
      {"account_revoke_invite", R"({"email":" .. "})"},
      {"account_accept_invite", R"({"accountId":""})"},
      {"account_decline_invite", R"({"accountId":".."})"},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(run(name, args), kUnusableName) << name << args;
  EXPECT_EQ(api_calls(), before);
  EXPECT_EQ(
      run("account_update_member", R"({"sub":"s","role":"owner"})").find("invalid args `role`"),
      0u);
  EXPECT_EQ(api_calls(), before);
}

class BillingCommands : public AccountCommands {};

TEST_F(BillingCommands, OnlyThePaymentProvidersPagesOpen) {
  sign_in("a@example.com");
  const std::string checkout = "https://checkout.stripe.com/c/pay/1";
  api_.set_billing_urls(checkout, checkout);
  EXPECT_EQ(run("account_billing_checkout"), "null");
  EXPECT_EQ(last_call(), "POST /api/v1/billing/checkout ");
  EXPECT_EQ(run("account_billing_portal"), "null") << "either prefix does for either page";
  EXPECT_EQ(last_call(), "POST /api/v1/billing/portal ");
  for (const char* bare : {"https://checkout.stripe.com/", "https://billing.stripe.com/"}) {
    api_.set_billing_urls(bare, bare);
    EXPECT_EQ(run("account_billing_portal"), "null") << bare;
  }
  EXPECT_EQ(opened(), (std::vector<std::string>{checkout, checkout, "https://checkout.stripe.com/",
                                                "https://billing.stripe.com/"}));
  const char* refused[] = {
      "http://checkout.stripe.com/c",
      "https://CHECKOUT.stripe.com/c",
      "HTTPS://checkout.stripe.com/c",
      "https://checkout.stripe.com/c ",
      "https://checkout.stripe.com/c\xc2\xa0x",
      "https://checkout.stripe.com/c\tx",
      "https://checkout.stripe.com/c\nx",
      "https://checkout.stripe.com/c\\x",
      "https://checkout.stripe.com",
      "https://checkout.stripe.com.example.com/",
      "https://billing.stripe.com@example.com/",
  };
  for (const char* url : refused) {
    api_.set_billing_urls(url, url);
    EXPECT_EQ(run("account_billing_checkout"), kNotStripe) << url;
  }
  EXPECT_EQ(opened().size(), 4u) << "nothing refused reached the opener";
  api_.reply_next("POST", "billing/portal", testing::FakeReply::json(Json{{"url", 5}}));
  EXPECT_EQ(
      run("account_billing_portal"),
      R"({"code":"internal","message":"Quenmoor's servers sent a reply this version can't read."})");
  api_.set_billing_urls(checkout, checkout);
  opener_fails_ = true;
  EXPECT_EQ(run("account_billing_portal"),
            R"({"code":"internal","message":"Quenmoor couldn't open your browser."})");
}

TEST_F(BillingCommands, RefusalsPassOnAndBlockingOnesAreReported) {
  sign_in("a@example.com");
  api_.set_checkout_refused(true);
  EXPECT_EQ(run("account_billing_checkout"),
            R"({"code":"bad_request","message":"Already subscribed."})");
  api_.reply_next("POST", "billing/checkout",
                  testing::FakeReply::json(
                      Json{{"error", {{"code", "payment_required"}, {"message", "Pay."}}}}, 402));
  EXPECT_EQ(run("account_billing_checkout"), R"({"code":"payment_required","message":"Pay."})");
  EXPECT_EQ(states(), std::vector<std::string>{"payment_required"});
  api_.set_suspended(true);
  EXPECT_EQ(run("account_billing_portal"),
            R"({"code":"suspended","message":"This account is suspended."})");
  EXPECT_EQ(states(), (std::vector<std::string>{"payment_required", "suspended"}));
  EXPECT_TRUE(opened().empty());
}

}  // namespace qm::desktop::account_commands_test
