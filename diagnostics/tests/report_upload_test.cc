// The upload loop on a virtual clock against the fake router over TLS: the
// outcome of every kind of reply, the waits, the window, and the switch.
#include "diagnostics/report_upload.h"

#include <gtest/gtest.h>

#include "fake_router/fake_auth.h"
#include "fake_router/fake_router.h"

namespace qm::diagnostics::report_upload_test {

using namespace std::chrono_literals;
using testing::FakeAuth;
using testing::FakeRouter;
using testing::ScriptedReply;

// The 5.25 seconds past the minute matter: the bodies below expect window_start as 09:30:00Z, so
// they also show that the start is cut down to the whole minute.
const Instant kStart{std::chrono::microseconds(1772357405250000)};  // 2026-03-01T09:30:05.25Z

// A run of the loop: `cycles` waits that let it go on, then one that stops
// it. Each wait moves the virtual clock on by the wait and is kept.
struct Drive {
  // The lambdas below capture this, and env holds a pointer to counters, so a Drive must stay
  // where it was built: a copy or a move would leave its env working on the old object.
  explicit Drive(FakeRouter& router) : auth(std::make_shared<FakeAuth>(router.base_url())) {
    env.counters = &counters;
    env.identity = {"0.12.0", "linux", "stable"};
    env.read_switch = [this](const CancellationToken&) { return switch_value; };
    env.auth = [this]() -> std::shared_ptr<router::RouterAuth> {
      if (signed_out) return nullptr;
      return auth;
    };
    // The loop sees time only through this clock, which moves in env.sleep and where a test pushes
    // it, so hours of waits pass at once and every window_start is exact.
    env.now = [this] { return clock; };
    env.random = [this] { return random_value; };
    env.sleep = [this](std::chrono::seconds wait, const CancellationToken&) {
      waits.push_back(wait);
      clock += wait;
      // Runs after the clock has moved and before the cycle that follows the wait, with the wait's
      // number counted from one. It runs for the last, stopping wait too.
      if (before_cycle) before_cycle(waits.size());
      // The wait just taken is already in the list, so run(n) lets n cycles through and stops on
      // wait n + 1: run(1) leaves two entries in waits, the second showing what the only cycle did
      // to the delay.
      if (waits.size() > cycles) {
        source.cancel();
        return true;
      }
      return false;
    };
    // The fake router's certificate is signed by its own authority, so the client has to be given
    // that root for the TLS handshake to succeed.
    env.http.trusted_roots_pem = router.ca_pem();
    // Real time, unlike the waits: it bounds how long the case with a delayed reply takes.
    env.http.total_timeout = 3000ms;
  }
  void run(size_t n) {
    cycles = n;
    report_upload_task(env, source.token());
  }
  ReportCounters counters;
  UploadEnv env;
  std::shared_ptr<FakeAuth> auth;
  CancellationSource source;
  Instant clock = kStart;
  // Reduced modulo 181 this gives 7, so each expected wait is its base plus seven: 907 for 900,
  // 1807 for 1800, 14407 for 14400.
  uint64_t random_value = 181 + 7;  // seven seconds more
  ReportSwitch switch_value = ReportSwitch::on;
  bool signed_out = false;
  size_t cycles = 0;
  std::vector<std::chrono::seconds> waits;
  std::function<void(size_t)> before_cycle;
};

// The base doubles from 900 with each failure in a row and stays at 14400 from the fourth on. The
// largest uint32_t shows that a huge count neither overflows nor wraps back to a short wait.
TEST(ReportUploader, TheWaitsAfterFailures) {
  struct Case {
    uint32_t failures;
    int64_t seconds;
  } cases[] = {{0, 900},   {1, 1800},  {2, 3600},          {3, 7200},
               {4, 14400}, {9, 14400}, {UINT32_MAX, 14400}};
  for (const auto& c : cases) EXPECT_EQ(base_wait(c.failures).count(), c.seconds) << c.failures;
  for (int i = 0; i < 50; ++i) EXPECT_LE(system_random(), kMaxExtraWaitSeconds);
}

TEST(ReportUploader, OutcomeOfEveryReply) {
  const testing::HeaderList refusal_too_many = {{"x-quenmoor-error", "too_many_reports"}};
  const testing::HeaderList refusal_bad = {{"x-quenmoor-error", "bad_request"}};
  const testing::HeaderList refusal_auth = {{"x-quenmoor-error", "unauthenticated"}};
  const testing::HeaderList refusal_removed = {{"x-quenmoor-error", "removed"}};
  auto cut_off = ScriptedReply::with_status(200, std::string(100, 'x'));
  // The reply breaks off inside its 100-byte body, yet the case expects sent: the status line
  // alone decides, so counts the server has accepted are not reported twice.
  cut_off.close_after = 10;
  auto never_ends = ScriptedReply::with_status(200, "{}");
  never_ends.head_delay = 10000ms;  // past the client's limit, set short here
  struct Case {
    const char* name;
    std::vector<ScriptedReply> replies;
    UploadOutcome outcome;
  } cases[] = {
      {"200", {ScriptedReply::with_status(200, "{}")}, UploadOutcome::sent},
      {"204", {ScriptedReply::with_status(204)}, UploadOutcome::sent},
      {"200 with its body cut off", {cut_off}, UploadOutcome::sent},
      {"400", {ScriptedReply::with_status(400, "bad")}, UploadOutcome::dropped},
      {"413", {ScriptedReply::with_status(413)}, UploadOutcome::dropped},
      {"bad_request", {ScriptedReply::with_status(400, "", refusal_bad)}, UploadOutcome::dropped},
      {"401 without a code", {ScriptedReply::with_status(401)}, UploadOutcome::failed},
      {"429 Retry-After",
       {ScriptedReply::with_status(429, "", {{"Retry-After", "1"}})},
       UploadOutcome::failed},
      {"503", {ScriptedReply::with_status(503)}, UploadOutcome::failed},
      {"too_many_reports",
       {ScriptedReply::with_status(429, "", refusal_too_many)},
       UploadOutcome::failed},
      {"never ends", {never_ends}, UploadOutcome::failed},
      {"unauthenticated twice",
       {ScriptedReply::with_status(401, "", refusal_auth),
        ScriptedReply::with_status(401, "", refusal_auth)},
       UploadOutcome::kept},
      {"removed", {ScriptedReply::with_status(403, "", refusal_removed)}, UploadOutcome::kept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new router and Drive for each case, so the request index, the token number and the counts
    // start over.
    FakeRouter router(testing::FakeRouterOptions{.tls = true});
    for (const auto& r : c.replies) router.push(r);
    Drive d(router);
    d.counters.count(ReportCode::network, "9d5ad0f4-7a37-4a8e-9d51-0c1f5b9c8f00");
    d.run(1);
    // One cycle makes one request, except where the reply names unauthenticated: that is tried a
    // second time within the same cycle, hence two scripted replies. A bare 401 gets no second
    // try.
    ASSERT_EQ(router.request_count(), c.replies.size());
    const auto request = router.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/v1/client-report");
    ASSERT_NE(request.header("content-type"), nullptr);
    EXPECT_EQ(*request.header("content-type"), "application/json");
    ASSERT_NE(request.header("x-quenmoor-authorization"), nullptr);
    EXPECT_EQ(*request.header("x-quenmoor-authorization"), "Bearer token-1");
    EXPECT_EQ(
        request.body,
        R"({"app_version":"0.12.0","os":"linux","channel":"stable","window_start":"2026-03-01T09:30:00Z","counts":[{"code":"network","count":1,"request_ids":["9d5ad0f4-7a37-4a8e-9d51-0c1f5b9c8f00"]}]})");
    // A dropped report clears its counts just as a sent one does, since the same body would be
    // refused again. After failed or kept the count is still there for the next report.
    const bool settled = c.outcome == UploadOutcome::sent || c.outcome == UploadOutcome::dropped;
    EXPECT_EQ(d.counters.count_of(ReportCode::network), settled ? 0u : 1u);
    ASSERT_EQ(d.waits.size(), 2u);
    EXPECT_EQ(d.waits[0], 907s);
    // A failure doubles the next wait; kept and settled leave it.
    EXPECT_EQ(d.waits[1], c.outcome == UploadOutcome::failed ? 1807s : 907s);
  }
}

TEST(ReportUploader, FailuresKeepTheWindowAndASentReportMovesIt) {
  FakeRouter router(testing::FakeRouterOptions{.tls = true});
  Drive d(router);
  d.counters.count(ReportCode::images);
  for (int i = 0; i < 8; ++i) router.push(ScriptedReply::with_status(503));
  router.push(ScriptedReply::with_status(200));
  router.push(ScriptedReply::with_status(200));
  d.before_cycle = [&](size_t n) {
    // The nine waits add up to 907 + 1807 + 3607 + 7207 + 5 × 14407 = 85563 seconds, which is
    // 09:16:08 on 2 March; ten days more make it 12 March. Six days back from there is the 6 March
    // start expected for the ninth request.
    if (n == 9) d.clock += std::chrono::hours(24 * 10);  // the computer slept ten days
    // The ninth report settled the only count, so without a new one the tenth cycle would have
    // nothing to send.
    if (n == 10) d.counters.count(ReportCode::images);
  };
  d.run(10);
  ASSERT_EQ(router.request_count(), 10u);
  const auto requests = router.requests();
  auto window = [&](size_t i) { return Json::parse(requests[i].body)["window_start"]; };
  // Failures keep the start; ten days later the window is held at six days
  // back, to the minute.
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(window(i), "2026-03-01T09:30:00Z");
  EXPECT_EQ(window(8), "2026-03-06T09:16:00Z");
  // After the sent ninth, the tenth covers from the ninth's cycle on.
  EXPECT_EQ(window(9), "2026-03-12T09:16:00Z");
  EXPECT_EQ(d.waits[1], 1807s);
  EXPECT_EQ(d.waits[5], 14407s);
  EXPECT_EQ(d.waits[9], 907s);
  EXPECT_TRUE(d.counters.all_zero());
}

TEST(ReportUploader, NothingIsSentWhenItMayNotBe) {
  struct Case {
    const char* name;
    std::function<void(Drive&)> set_up;
    size_t waits;     // how many waits the loop took before it ended
    size_t requests;  // before it stopped sending
  } cases[] = {
      {"reports off at the start", [](Drive& d) { d.switch_value = ReportSwitch::off; }, 0, 0},
      {"the switch unreadable", [](Drive& d) { d.switch_value = ReportSwitch::unknown; }, 6, 0},
      {"signed out", [](Drive& d) { d.signed_out = true; }, 6, 0},
      {"a development version", [](Drive& d) { d.env.identity.app_version = "0.12.0-dev"; }, 6, 0},
      // Two cycles go out (and fail: nothing is scripted), the third finds
      // the switch off and ends the loop.
      {"turned off during the run",
       [](Drive& d) {
         // Wait three ends with the switch off, and the loop reads it again before sending: two
         // requests, three waits.
         d.before_cycle = [&d](size_t n) {
           if (n == 3) d.switch_value = ReportSwitch::off;
         };
       },
       3, 2},
      {"nothing counted",
       [](Drive& d) {
         d.counters.clear();
         // An empty function still counts as set, which keeps the default below from adding a
         // count before each cycle.
         d.before_cycle = [](size_t) {};
       },
       6, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRouter router(testing::FakeRouterOptions{.tls = true});
    Drive d(router);
    for (int i = 0; i < 500; ++i) d.counters.count(ReportCode::server_busy);
    c.set_up(d);
    // Gives each cycle something fresh to report, so that a missing request comes from the case's
    // own condition and not from empty counters.
    if (!d.before_cycle) d.before_cycle = [&d](size_t) { d.counters.count(ReportCode::account); };
    d.run(5);
    EXPECT_EQ(router.request_count(), c.requests);
    EXPECT_EQ(d.waits.size(), c.waits);
    // No token is asked for unless a request follows, so a cycle that sends nothing leaves the
    // account alone.
    EXPECT_EQ(d.auth->tokens_handed_out(), static_cast<int>(c.requests));
  }
}

// A token that cannot be had counts as a failed upload: nothing reaches the router, the count
// stays, and the next wait doubles to 1807 seconds.
TEST(ReportUploader, AnAccountErrorBeforeSendingFails) {
  FakeRouter router(testing::FakeRouterOptions{.tls = true});
  Drive d(router);
  d.auth->fail_with(router::RouterError::plain("the refresh could not reach the service"));
  d.counters.count(ReportCode::network);
  d.run(1);
  EXPECT_EQ(router.request_count(), 0u);
  EXPECT_EQ(d.counters.count_of(ReportCode::network), 1u);
  EXPECT_EQ(d.waits[1], 1807s);
}

}  // namespace qm::diagnostics::report_upload_test
