// The diagnostics text, the error-report switch commands and the upload
// task they start and stop, over a real store and the fake router over TLS.
#include <gtest/gtest.h>

#include "commands_fixture.h"
#include "desktop/diagnostics/diagnostics_text.h"
#include "desktop/diagnostics/reporter.h"
#include "fake_router/fake_auth.h"
#include "fake_router/fake_router.h"

namespace qm::desktop::diagnostics_commands_test {

using namespace std::chrono_literals;
using command_testing::CommandsTest;
namespace fs = std::filesystem;

// Whole seconds since the Unix epoch, so a test can name a fixed instant: at(1772357405) is
// printed by the diagnostics text as 2026-03-01T09:30:05Z.
Instant at(int64_t seconds) { return Instant{std::chrono::seconds(seconds)}; }

// Sets just the two fields that the Connections line is counted from; the rest of the account
// keeps its defaults.
store::ConnectedAccount account(std::string provider, bool enabled) {
  store::ConnectedAccount a;
  a.provider = std::move(provider);
  a.enabled = enabled;
  return a;
}

TEST(DiagnosticsText, EveryLine) {
  // The random suffix keeps this folder apart from that of another run using the same temp
  // directory.
  const auto logs = fs::path(::testing::TempDir()) / ("qm-diag-text-" + random_hex(8));
  fs::create_directories(logs);
  // The rotated file has to come out before app.log, so that the log reads from oldest to newest.
  std::ofstream(logs / "app.log.1") << "{\"code\":\"older\"}\n";
  std::ofstream(logs / "app.log") << "{\"code\":\"newer\"}\n";
  struct Case {
    const char* name;
    // Filled by position: time made, store unreadable, accounts, notices, crash marker, log
    // folder, account words. A true second field replaces the connection counts with "could not be
    // read".
    DiagnosticsInput input;
    // The whole text is compared, line breaks included. In the second case "Google" does not match
    // "google": it is counted with "slack" under other, and as just one of those two is enabled
    // the line reads "other 2 (1 on)".
    std::string text;
  } cases[] = {
      {"nothing known",
       {at(1772357405), false, {}, {}, std::nullopt, std::nullopt, "off in this build"},
       "Quenmoor diagnostics\nMade: 2026-03-01T09:30:05Z\nVersion: 0.12.0\nPlatform: "
       "linux-x86_64\nLast run: no crash\nAccount: off in this build\nConnections: google 0 (0 "
       "on), microsoft 0 (0 on), notion 0 (0 on), other 0 (0 on)\n\nNotices (0):\n\nLog (last 0 "
       "lines):\n"},
      {"all of it",
       {at(1772357405),
        false,
        {account("google", true), account("Google", true), account("notion", false),
         account("microsoft", true), account("microsoft", false), account("slack", false)},
        {{store::AppNoticeKind::database_moved_aside, at(1772000000), true},
         {store::AppNoticeKind::signed_out, at(1772100000), false}},
        diagnostics::CrashMarker{"0.11.2", "src/app/window:88"},
        logs,
        "signed out"},
       "Quenmoor diagnostics\nMade: 2026-03-01T09:30:05Z\nVersion: 0.12.0\nPlatform: "
       "linux-x86_64\nLast run: crashed at src/app/window:88 (version 0.11.2)\nAccount: signed "
       "out\nConnections: google 1 (1 on), microsoft 2 (1 on), notion 1 (0 on), other 2 (1 "
       "on)\n\nNotices (2):\ndatabase_moved_aside 2026-02-25T06:13:20Z (seen)\nsigned_out "
       "2026-02-26T10:00:00Z\n\nLog (last 2 lines):\n{\"code\":\"older\"}\n{\"code\":\"newer\"}\n"},
      {"a marker that did not parse, the store unreadable",
       {at(1772357405), true, {}, {}, diagnostics::CrashMarker{"", ""}, std::nullopt, "signed in"},
       "Quenmoor diagnostics\nMade: 2026-03-01T09:30:05Z\nVersion: 0.12.0\nPlatform: "
       "linux-x86_64\nLast run: crashed at  (version )\nAccount: signed in\nConnections: could "
       "not be read\n\nNotices (0):\n\nLog (last 0 lines):\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnostics_text(c.input), c.text) << c.name;
  // The last 300 lines only.
  {
    // Truncating replaces the earlier line of app.log, while app.log.1 keeps its one line. The two
    // files then hold 451 lines, more than the limit.
    std::ofstream out(logs / "app.log", std::ios::trunc);
    for (int i = 0; i < 450; ++i) out << "line " << i << "\n";
  }
  DiagnosticsInput many{at(0), false, {}, {}, std::nullopt, logs, "signed out"};
  const std::string text = diagnostics_text(many);
  EXPECT_NE(text.find("Log (last 300 lines):\nline 150\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("line 449\n"));
  // With the first value absent or false the second one makes no difference; it chooses between
  // signed out and signed in once the first is true.
  EXPECT_EQ(account_state_words(std::nullopt, std::nullopt), "off in this build");
  EXPECT_EQ(account_state_words(false, true), "off in this build");
  EXPECT_EQ(account_state_words(true, false), "signed out");
  EXPECT_EQ(account_state_words(true, true), "signed in");
  fs::remove_all(logs);
}

// The commands with a reporter over the fake router: its task's waits are
// counted and stop after `cycles`, each moving no real clock.
class ErrorReportSwitchTest : public CommandsTest {
 protected:
  void SetUp() override {
    // The base goes first because the runtime, cell and state used below belong to it.
    CommandsTest::SetUp();
    auth_ = std::make_shared<testing::FakeAuth>(router_.base_url());
    Reporter::Services s;
    s.runtime = &runtime_;
    s.cell = cell_;
    s.auth = [this] { return auth_; };
    s.counters = &counters_;
    // A fixed clock and a fixed random value make each run of the task take the same course.
    s.now = [] { return at(1772357405); };
    s.random = [] { return uint64_t{0}; };
    s.sleep = [this](std::chrono::seconds, const CancellationToken& stop) {
      // Errors go on being counted through the whole run.
      counters_.count(diagnostics::ReportCode::network);
      // With cycles_ at 3, waits one to three return at once and the fourth parks the task until
      // its token is cancelled. The result is true even if the hour runs out, so the task is told
      // to stop either way.
      if (++waits_ > cycles_) return stop.wait_for(std::chrono::hours(1)) || true;
      return stop.cancelled();
    };
    // The fake router's certificate comes from its own authority, which the client has to be given
    // before TLS can succeed.
    s.http.trusted_roots_pem = router_.ca_pem();
    reporter_ = std::make_shared<Reporter>(std::move(s));
    state_.manage(Service::reporter, reporter_);
  }
  void TearDown() override {
    // The task uses the counters, the router and the base's runtime, so it is stopped before the
    // base takes anything down.
    reporter_->stop_uploader();
    CommandsTest::TearDown();
  }
  // Waits for the task to end by itself or stop at its last wait.
  void settle() {
    // Polls for up to 2000 times 5 ms, about ten seconds. A wait count above cycles_ means the
    // task is parked in its last wait.
    for (int i = 0; i < 2000 && reporter_->uploader_running() && waits_.load() <= cycles_; ++i)
      std::this_thread::sleep_for(5ms);
  }
  testing::FakeRouter router_{testing::FakeRouterOptions{.tls = true}};
  std::shared_ptr<testing::FakeAuth> auth_;
  diagnostics::ReportCounters counters_;
  std::shared_ptr<Reporter> reporter_;
  // Atomic because the task raises it on its own thread while the test reads it.
  std::atomic<int> waits_{0};
  // A plain int that the task also reads, so a test changes it while no task is running.
  int cycles_ = 40;
};

TEST_F(ErrorReportSwitchTest, TheStoredSwitch) {
  // With nothing stored yet, reports count as on.
  check({{"error_reports", Json::object(), "true"}});
  // The exact word "off" is what turns reports off; another case, a trailing space or an empty
  // value leaves them on.
  for (const auto& [stored, shown] : std::vector<std::pair<std::string, std::string>>{
           {"off", "false"}, {"on", "true"}, {"OFF", "true"}, {"off ", "true"}, {"", "true"}}) {
    ASSERT_TRUE(store().kv_set(kErrorReportsKey, stored).ok());
    check({{"error_reports", Json::object(), shown}});
  }
  check({{"error_reports_set", {{"on", false}}, "null"},
         {"error_reports", Json::object(), "false"},
         {"error_reports_set", {{"on", true}}, "null"},
         {"error_reports", Json::object(), "true"}});
  // Turning on writes the word "on" and does not remove the key.
  EXPECT_EQ(*store().kv_get(kErrorReportsKey), std::optional<std::string>("on"));
}

TEST_F(ErrorReportSwitchTest, OffMeansNoRequestEver) {
  // Written straight to the store, so it is the task itself that must notice the switch, not the
  // command that sets it.
  ASSERT_TRUE(store().kv_set(kErrorReportsKey, "off").ok());
  for (int i = 0; i < 100; ++i) counters_.count(diagnostics::ReportCode::server_busy);
  reporter_->ensure_uploader();
  settle();
  EXPECT_FALSE(reporter_->uploader_running()) << "the task ends at once";
  EXPECT_EQ(waits_.load(), 0);
  // On again, then turned off by the user during its first wait: stopped
  // there, the counts gone, nothing sent.
  ASSERT_TRUE(store().kv_set(kErrorReportsKey, "on").ok());
  cycles_ = 0;  // the first wait lasts until the task is stopped
  reporter_->ensure_uploader();
  for (int i = 0; i < 2000 && waits_.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  // The task has to be inside its wait here, or the command below would have nothing to interrupt.
  ASSERT_EQ(waits_.load(), 1);
  check({{"error_reports_set", {{"on", false}}, "null"}});
  // Checked without polling: the command has to have stopped the task by the time it answers.
  EXPECT_FALSE(reporter_->uploader_running());
  EXPECT_EQ(counters_.count_of(diagnostics::ReportCode::server_busy), 0u);
  EXPECT_EQ(router_.request_count(), 0u);
  // Not even a sign-in token was asked for, so the switch is honoured before a request is
  // prepared.
  EXPECT_EQ(auth_->tokens_handed_out(), 0);
}

TEST_F(ErrorReportSwitchTest, OnSendsAndTurningOnClearsWhatWasCountedWhileOff) {
  for (int i = 0; i < 7; ++i) counters_.count(diagnostics::ReportCode::images);
  for (int i = 0; i < 3; ++i) router_.push(testing::ScriptedReply::with_status(200));
  // Three waits return at once, matching the three scripted replies, and the fourth parks the
  // task.
  cycles_ = 3;
  check({{"error_reports_set", {{"on", true}}, "null"}});
  ASSERT_TRUE(router_.wait_for_requests(3));
  // Lets the task reach its parked wait, so that the list of requests copied next is complete.
  settle();
  const auto requests = router_.requests();
  // The images counted while off were cleared; what the run counted went.
  for (const auto& r : requests) {
    EXPECT_EQ(r.path, "/v1/client-report");
    EXPECT_EQ(r.body.find("images"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(R"("code":"network")"), std::string::npos) << r.body;
  }
}

TEST_F(CommandsTest, TheDiagnosticsBundle) {
  Answer a = call("diagnostics_bundle", Json::object());
  ASSERT_TRUE(a.ok()) << a.json_text();
  const std::string text = a.value.get<std::string>();
  // The time made differs from run to run, so the start is matched up to that point and the later
  // lines are searched for one by one.
  EXPECT_TRUE(text.starts_with("Quenmoor diagnostics\nMade: ")) << text;
  EXPECT_NE(text.find("\nPlatform: linux-x86_64\n"), std::string::npos);
  EXPECT_NE(text.find("\nAccount: off in this build\n"), std::string::npos);
  EXPECT_NE(text.find("\nConnections: google 0 (0 on), microsoft 0 (0 on), notion 0 (0 on), "
                      "other 0 (0 on)\n\nNotices (0):\n\n"),
            std::string::npos)
      << text;
}

}  // namespace qm::desktop::diagnostics_commands_test
