// A personal account's busy times over 20 calendar-view pages of 100
// events from the fake Microsoft, against fetching the same 20 pages
// through the Graph client alone: its floor. The ratio is what reading the
// pages as records, following their links and working out the busy
// intervals cost over the requests themselves.
#include <benchmark/benchmark.h>

#include "connectors_common/http.h"
#include "connectors_microsoft/calendar.h"
#include "connectors_microsoft/connector.h"
#include "connectors_microsoft/state.h"
#include "fake_microsoft/fake_microsoft.h"
#include "keys/split_secret.h"
#include "mail/calendar_time.h"

namespace {

namespace microsoft = qm::connectors::microsoft;
using qm::testing::FakeMicrosoft;

// At the 100 events a page asked for below, 2000 events make the 20 pages; changing either number
// changes what both benchmarks fetch.
constexpr size_t kEvents = 2000;

struct Setup {
  FakeMicrosoft fake;
  microsoft::MicrosoftSettings settings;
  std::shared_ptr<qm::keys::MemoryKeychain> keychain = std::make_shared<qm::keys::MemoryKeychain>();
  qm::store::ConnectedAccount account;
  qm::Runtime runtime{1, 1};
  std::unique_ptr<microsoft::MicrosoftConnector> connector;
  // The window is the whole of March 2025, so each of the fake's events, all on the 3rd, falls
  // inside it.
  const qm::mail::Instant from = *qm::mail::parse_rfc3339("2025-03-01T00:00:00Z");
  const qm::mail::Instant to = *qm::mail::parse_rfc3339("2025-04-01T00:00:00Z");
  Setup() {
    qm::connectors::configure_connector_trust({fake.ca_pem(), {}});
    settings.client_id = FakeMicrosoft::kClientId;
    settings.authority = fake.base_url() + microsoft::kAuthorityPath;
    settings.graph_root = fake.base_url() + microsoft::kGraphPath;
    account.provider = "microsoft";
    account.account_id = "bench-oid." + std::string(microsoft::kPersonalTenant);
    account.email = "ada@outlook.example";
    (void)qm::keys::split_secret_set(*keychain, microsoft::kKeychainService, account.account_id,
                                     fake.mint_refresh_token(40));
    // The behaviour is read, changed and set back whole, so its other settings stay as they were.
    auto b = fake.behaviour();
    b.mailbox_time_zone = qm::Json("W. Europe Standard Time");
    fake.set(b);
    for (size_t i = 0; i < kEvents; ++i) {
      // The hour runs from 10 to 19, always two digits, so the 2000 events share ten half-hour
      // slots of 200 each: event 13 is at 13:00 to 13:30. Every seventh is free, 286 in all, which
      // leaves 1714 busy ones.
      const std::string hour = std::to_string(10 + i % 10);
      fake.add_event(qm::Json{
          {"id", "AAMkAGI2-" + std::to_string(i)},
          {"subject", "Meeting " + std::to_string(i)},
          {"showAs", i % 7 == 0 ? "free" : "busy"},
          {"isAllDay", false},
          {"isCancelled", false},
          {"location", {{"displayName", "Room 4"}}},
          {"start", {{"dateTime", "2025-03-03T" + hour + ":00:00.0000000"}, {"timeZone", "UTC"}}},
          {"end", {{"dateTime", "2025-03-03T" + hour + ":30:00.0000000"}, {"timeZone", "UTC"}}}});
    }
    // Made last, when the settings, the account and its refresh token are in place, because the
    // `time_zone` call right after it already needs them.
    connector = std::make_unique<microsoft::MicrosoftConnector>(
        settings, keychain, runtime, std::vector<qm::store::ConnectedAccount>{account},
        microsoft::GraphClients{});
    // The token and the mailbox's zone, once, outside the timings.
    (void)connector->time_zone(account, {});
  }
};

// Built on the first call and shared by both benchmarks, which call it before their timed loops.
// It is never deleted, so no server or runtime is torn down at exit.
Setup& setup() {
  static Setup* s = new Setup();
  return *s;
}

void BM_PersonalRoad(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    auto busy = s.connector->busy_times(s.account, s.from, s.to, {});
    // `SkipWithError` does not leave the loop by itself, hence the return.
    if (!busy.ok()) {
      state.SkipWithError(busy.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(busy->size());
  }
}

void BM_PagesThroughGraphClient(benchmark::State& state) {
  auto& s = setup();
  const auto& graph = s.connector->graph();
  // The same zone as the mailbox is given in `Setup`; keep the two in step.
  const std::optional<std::string> prefer = "W. Europe Standard Time";
  for (auto _ : state) {
    auto page = graph.get_json(s.account.account_id, "/me/calendarView",
                               microsoft::calendar_view_query(s.from, s.to, 100), prefer);
    // The first request plus 19 followed links make the 20 pages. A failed page also ends the
    // loop, since `ok()` is tested before the page is looked into, and is reported just below.
    while (page.ok() && page->contains("@odata.nextLink")) {
      page = graph.get_url_json(s.account.account_id, (*page)["@odata.nextLink"], prefer);
    }
    if (!page.ok()) {
      state.SkipWithError(page.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(page->size());
  }
}

// Wall time is used because waiting for the fake's replies would not show in the CPU time of the
// benchmark's thread.
BENCHMARK(BM_PersonalRoad)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PagesThroughGraphClient)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
