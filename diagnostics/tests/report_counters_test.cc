// Counting failures and building, trimming and settling a report.
#include "diagnostics/report_counters.h"

#include <gtest/gtest.h>

#include <thread>

namespace qm::diagnostics::report_counters_test {

namespace ev = core::events;

const ReportIdentity kIdentity{"0.12.0", "linux", "stable"};
// 2026-03-01T09:30:05.250Z
const Instant kWindow{std::chrono::microseconds(1772357405250000)};

std::string id(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", n, n);
  return buf;
}

core::Event error_event(core::ErrorKind kind, std::optional<std::string> request_id) {
  return ev::Error{kind, "MARKER-SECRET message", true, std::move(request_id)};
}

TEST(ErrorReportCounts, CountingErrorEvents) {
  ReportCounters c;
  c.count_error_event(error_event(core::ErrorKind::unknown, id(1)));
  EXPECT_TRUE(c.all_zero()) << "unknown is never counted";
  c.count_error_event(ev::TurnEnded{core::TurnEndReason::error});
  EXPECT_TRUE(c.all_zero());
  c.count_error_event(error_event(core::ErrorKind::network, std::nullopt));
  EXPECT_EQ(c.count_of(ReportCode::network), 1u);
  EXPECT_TRUE(c.request_ids(ReportCode::network).empty());
  // Seven well-formed ids: seven counted, the first five kept.
  for (int i = 0; i < 7; ++i) c.count_error_event(error_event(core::ErrorKind::server_busy, id(i)));
  EXPECT_EQ(c.count_of(ReportCode::server_busy), 7u);
  EXPECT_EQ(c.request_ids(ReportCode::server_busy),
            (std::vector<std::string>{id(0), id(1), id(2), id(3), id(4)}));
  // Ids of another form are counted, not kept.
  for (std::string bad :
       {std::string("9D5AD0F4-7A37-4A8E-9D51-0C1F5B9C8F00"), "{" + id(9) + "}", id(9).substr(1),
        id(9) + "0", std::string("9d5ad0f4x7a37-4a8e-9d51-0c1f5b9c8f00"),
        std::string("9d5ad0f4-7a37-4a8e-9d51-0c1f5b9c8f0g"), std::string()}) {
    c.count_error_event(error_event(core::ErrorKind::images, bad));
  }
  EXPECT_EQ(c.count_of(ReportCode::images), 7u);
  EXPECT_TRUE(c.request_ids(ReportCode::images).empty());
  // Every kind but unknown has the slot of its name.
  for (int k = 0; k <= static_cast<int>(core::ErrorKind::turn_setup); ++k) {
    const auto kind = static_cast<core::ErrorKind>(k);
    EXPECT_EQ(report_code_word(static_cast<ReportCode>(k)), core::error_kind_text(kind));
  }
  // The store's first failure only.
  for (int i = 0; i < 3; ++i) c.count_store_open_failed();
  EXPECT_EQ(c.count_of(ReportCode::store_open_failed), 1u);
}

TEST(ErrorReportCounts, VersionsThatMayReport) {
  for (const char* v :
       {"0.12.0", "1.4.10-beta", "2.0.0-rc.3", "10.0.0-alpha", "1.2.3-rc.12345", "99999.0.1"})
    EXPECT_TRUE(version_may_report(v)) << v;
  for (const char* v : {"0.12.0-dev", "0.12", "0.12.0-rc.1.2", "0.12.0-rc.", "0.12.0-", "0.12.0.1",
                        "1.2.x", "123456.0.0", "1.2.3-rc.123456", "1..3", "", "v1.2.3", "1.2.3-RC"})
    EXPECT_FALSE(version_may_report(v)) << v;
}

TEST(ErrorReportCounts, TheReportsBytes) {
  ReportCounters c;
  EXPECT_FALSE(build_client_report(c, kIdentity, kWindow).has_value()) << "nothing counted";
  c.count(ReportCode::crashed_last_run);
  c.count(ReportCode::network, id(1));
  c.count(ReportCode::network);
  auto report = build_client_report(c, kIdentity, kWindow);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(
      report->body,
      R"({"app_version":"0.12.0","os":"linux","channel":"stable","window_start":"2026-03-01T09:30:00Z","counts":[{"code":"network","count":2,"request_ids":[")" +
          id(1) + R"("]},{"code":"crashed_last_run","count":1}]})");
  EXPECT_EQ(report->body.find("MARKER"), std::string::npos);
  // A development build never reports, and keeps its counts.
  EXPECT_FALSE(build_client_report(c, {"0.12.0-dev", "linux", "stable"}, kWindow).has_value());
  EXPECT_EQ(c.count_of(ReportCode::network), 2u);
}

TEST(ErrorReportCounts, CappedAndSettledWhileCountingGoesOn) {
  ReportCounters c;
  for (int i = 0; i < 12000; ++i) c.count(ReportCode::provider);
  for (int i = 0; i < 3; ++i) c.count(ReportCode::account, id(i));
  auto report = build_client_report(c, kIdentity, kWindow);
  ASSERT_TRUE(report.has_value());
  EXPECT_NE(report->body.find(R"({"code":"provider","count":10000})"), std::string::npos);
  // Counted while the report is on its way: kept for the next one.
  for (int i = 0; i < 5; ++i) c.count(ReportCode::provider);
  c.count(ReportCode::account, id(7));
  settle_reported_counts(c, *report);
  EXPECT_EQ(c.count_of(ReportCode::provider), 2005u);
  EXPECT_EQ(c.count_of(ReportCode::account), 1u);
  EXPECT_EQ(c.request_ids(ReportCode::account), std::vector<std::string>{id(7)});
  // Cleared meanwhile: settling stops at zero.
  auto second = build_client_report(c, kIdentity, kWindow);
  ASSERT_TRUE(second.has_value());
  clear_report_counts(c);
  c.count(ReportCode::provider);
  settle_reported_counts(c, *second);
  EXPECT_EQ(c.count_of(ReportCode::provider), 0u);
  EXPECT_TRUE(c.request_ids(ReportCode::account).empty());
}

TEST(ErrorReportCounts, SettlingRacesNoCount) {
  ReportCounters c;
  std::atomic<bool> go{true};
  std::atomic<uint64_t> added{0};
  std::thread counter([&] {
    while (go.load()) {
      c.count(ReportCode::server_error, id(static_cast<int>(added.load() % 50)));
      added.fetch_add(1);
    }
  });
  uint64_t settled = 0;
  for (int round = 0; round < 200; ++round) {
    if (auto r = build_client_report(c, kIdentity, kWindow)) {
      settled += r->counts[static_cast<size_t>(ReportCode::server_error)];
      settle_reported_counts(c, *r);
    }
  }
  go = false;
  counter.join();
  EXPECT_EQ(settled + c.count_of(ReportCode::server_error), added.load());
  EXPECT_LE(c.request_ids(ReportCode::server_error).size(), kMaxRequestIds);
}

TEST(ErrorReportCounts, TrimmedToFitFromTheEntryWithTheMostIds) {
  ReportCounters c;
  // Sixteen codes with five ids each come to 4,039 bytes; a longer channel
  // word takes the body past 4,096, three ids over.
  for (size_t k = 0; k < kReportCodes; ++k) {
    for (int i = 0; i < 5; ++i)
      c.count(static_cast<ReportCode>(k), id(static_cast<int>(k * 10 + i)));
  }
  ReportIdentity identity = kIdentity;
  identity.channel = std::string(150, 'c');
  auto report = build_client_report(c, identity, kWindow);
  ASSERT_TRUE(report.has_value());
  EXPECT_LE(report->body.size(), kMaxReportBytes);
  // No more trimmed than needed: one id (with its key when it was the
  // list's last) more would have fitted.
  EXPECT_GT(report->body.size(), kMaxReportBytes - 60);
  Json body = Json::parse(report->body);
  ASSERT_EQ(body["counts"].size(), kReportCodes);
  // Trimmed one at a time from the entry with the most, the latest first on
  // a tie: the lists differ by at most one, the longer ones first.
  std::vector<size_t> kept;
  for (const auto& e : body["counts"])
    kept.push_back(e.contains("request_ids") ? e["request_ids"].size() : 0);
  EXPECT_EQ(kept, (std::vector<size_t>{5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 4, 4, 4}));
  // The trimmed ids go with the others once the report is sent.
  settle_reported_counts(c, *report);
  EXPECT_TRUE(c.all_zero());
  for (size_t k = 0; k < kReportCodes; ++k)
    EXPECT_TRUE(c.request_ids(static_cast<ReportCode>(k)).empty());
}

TEST(ErrorReportCounts, AReportThatCannotFitIsNone) {
  ReportCounters c;
  c.count(ReportCode::network);
  ReportIdentity huge = kIdentity;
  huge.channel = std::string(5000, 'x');
  EXPECT_FALSE(build_client_report(c, huge, kWindow).has_value());
}

}  // namespace qm::diagnostics::report_counters_test
