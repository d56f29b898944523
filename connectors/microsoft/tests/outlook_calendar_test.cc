// The Outlook calendar over the real connector and the fake Microsoft over
// TLS: the mailbox's zone asked once, events read in their Windows zones
// across Berlin's 2025 gap and overlap, one page with `more`, unreadable
// replies, and new events written in their zone or in UTC, with a lost
// answer reported as an outcome unknown.
#include <gtest/gtest.h>

#include "connectors_microsoft/calendar.h"
#include "graph_fixture.h"
#include "mail/calendar_time.h"

namespace qm::connectors::microsoft::outlook_calendar_test {
namespace {

using namespace graph_fixture;
using std::chrono::year_month_day;
namespace cr = std::chrono;

// Dereferences the parse result unchecked, so it is only for literals that are valid RFC 3339.
mail::Instant utc(const char* text) { return *mail::parse_rfc3339(text); }

// Graph gives a time as a wall clock without an offset and, beside it, the name of the zone to
// read it in.
Json graph_time(const char* date_time, const char* zone) {
  return Json{{"dateTime", date_time}, {"timeZone", zone}};
}

// The id doubles as the subject, so the summary in a result tells which event it came from.
Json event(const char* id, Json start, Json end) {
  return Json{{"id", id}, {"subject", id}, {"start", std::move(start)}, {"end", std::move(end)}};
}

constexpr const char* kBerlin = "W. Europe Standard Time";

// The mailbox's zone is set to Berlin before each test, so a test that needs another sets it
// itself before it asks for a connector. The window from January to the end of December 2025
// covers both of Berlin's clock changes.
class OutlookCalendar : public GraphAccount {
 public:
  void SetUp() override {
    GraphAccount::SetUp();
    behave([](FakeMicrosoft::Behaviour& b) { b.mailbox_time_zone = Json(kBerlin); });
  }
  const mail::Instant from = utc("2025-01-01T00:00:00Z");
  const mail::Instant to = utc("2025-12-31T00:00:00Z");
};

TEST_F(OutlookCalendar, EventsAreReadInTheirZonesAcrossBerlinsGapAndOverlap) {
  // On 30 March Berlin's clock jumps from 02:00 to 03:00, so 02:30 never happens and the start is
  // unreadable rather than moved. The end is fine: 03:30 in summer time is 01:30 UTC.
  fake_.add_event(event("gap", graph_time("2025-03-30T02:30:00.0000000", kBerlin),
                        graph_time("2025-03-30T03:30:00.0000000", kBerlin)));
  // On 26 October 02:30 happens twice. The first, still in summer time, is taken, which gives
  // 00:30 UTC; 03:00 is past the change and is 02:00 UTC.
  fake_.add_event(event("overlap", graph_time("2025-10-26T02:30:00.0000000", kBerlin),
                        graph_time("2025-10-26T03:00:00.0000000", kBerlin)));
  fake_.add_event(event("stored in UTC", graph_time("2025-03-03T08:00:00.0000000", "UTC"),
                        graph_time("2025-03-03T09:15:00.0000000", "UTC")));
  fake_.add_event(event("pacific",
                        graph_time("2025-01-15T08:00:00.0000000", "Pacific Standard Time"),
                        graph_time("2025-01-15T09:00:00", "Pacific Standard Time")));
  // An all-day event is read as dates and not converted. Midnight in Tokyo is 15:00 UTC on the day
  // before, so a conversion would move the event to 28 February.
  Json all_day = event("all day", graph_time("2025-03-01T00:00:00.0000000", "Tokyo Standard Time"),
                       graph_time("2025-03-02T00:00:00.0000000", "Tokyo Standard Time"));
  all_day["isAllDay"] = true;
  fake_.add_event(all_day);
  Json cancelled = event("cancelled", graph_time("2025-03-05T08:00:00.0000000", kBerlin),
                         graph_time("2025-03-05T09:00:00.0000000", kBerlin));
  // Absent from the expected list below: a cancelled event is left out of the result, so nine
  // events are added and eight come back.
  cancelled["isCancelled"] = true;
  fake_.add_event(cancelled);
  // No subject gives no summary, while an empty location name stays an empty text. The ten-digit
  // fraction is cut to nanoseconds, and an end without a dateTime makes only the end unreadable,
  // not the event.
  Json bare{{"id", "bare"},
            {"location", {{"displayName", ""}}},
            {"start", graph_time("2025-03-04T10:00:00.1234567891", kBerlin)},
            {"end", {{"timeZone", kBerlin}}}};
  fake_.add_event(bare);
  // A zone name nobody knows and a missing one both fall back to the mailbox's zone: 10:00 and
  // 11:00 in Berlin's summer are 08:00 and 09:00 UTC.
  fake_.add_event(event("odd zones",
                        graph_time("2025-07-01T10:00:00.0000000", "Mars Standard Time"),
                        Json{{"dateTime", "2025-07-01T11:00:00.0000000"}}));
  // A dateTime with its own offset contradicts the form in which the zone stands beside it, so it
  // is unreadable even though the zone is known.
  fake_.add_event(event("offsets", graph_time("2025-07-01T10:00:00Z", kBerlin),
                        graph_time("2025-07-01T11:00:00+02:00", kBerlin)));

  auto got = connector()->list_events(account_, from, to, 50, {});
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_FALSE(got->more);
  struct Want {
    std::optional<std::string> summary;
    mail::EventTime start, end;
  };
  const mail::EventTime unreadable = mail::UnreadableTime{};
  const std::vector<Want> want = {
      {"gap", unreadable, utc("2025-03-30T01:30:00Z")},
      {"overlap", utc("2025-10-26T00:30:00Z"), utc("2025-10-26T02:00:00Z")},
      {"stored in UTC", utc("2025-03-03T08:00:00Z"), utc("2025-03-03T09:15:00Z")},
      {"pacific", utc("2025-01-15T16:00:00Z"), utc("2025-01-15T17:00:00Z")},
      {"all day", year_month_day(cr::year(2025), cr::March, cr::day(1)),
       year_month_day(cr::year(2025), cr::March, cr::day(2))},
      {std::nullopt, utc("2025-03-04T09:00:00.123456789Z"), unreadable},
      {"odd zones", utc("2025-07-01T08:00:00Z"), utc("2025-07-01T09:00:00Z")},
      {"offsets", unreadable, unreadable},
  };
  // Asserted rather than expected, since the loop indexes both lists.
  ASSERT_EQ(got->events.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got->events[i].summary, want[i].summary);
    EXPECT_EQ(got->events[i].start, want[i].start);
    EXPECT_EQ(got->events[i].end, want[i].end);
  }
  EXPECT_EQ(got->events[5].id, "bare");
  EXPECT_EQ(got->events[5].location, std::string());
  // An event without a location member has none, unlike the empty text of the bare event.
  EXPECT_EQ(got->events[0].location, std::nullopt);

  const auto views = requests_to(FakeMicrosoft::kCalendarViewPath);
  ASSERT_EQ(views.size(), 1u);
  // The view is asked for in the mailbox's zone under its Windows name, the name Graph gave.
  EXPECT_EQ(prefers(views[0]),
            std::vector<std::string>{"outlook.timezone=\"" + std::string(kBerlin) + "\""});
  // The bounds are sent as UTC instants and the caller's limit of 50 becomes the page size.
  const qm::testing::Pairs query = {{"startDateTime", "2025-01-01T00:00:00Z"},
                                    {"endDateTime", "2025-12-31T00:00:00Z"},
                                    {"$select", kCalendarViewSelect},
                                    {"$orderby", "start/dateTime"},
                                    {"$top", "50"}};
  EXPECT_EQ(views[0].query, query);
}

TEST_F(OutlookCalendar, OnePageIsReadAndANextLinkSaysThereIsMore) {
  for (int i = 0; i < 5; ++i)
    fake_.add_event(event("e", graph_time("2025-03-03T08:00:00.0000000", "UTC"),
                          graph_time("2025-03-03T09:00:00.0000000", "UTC")));
  auto got = connector()->list_events(account_, from, to, 2, {});
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->events.size(), 2u);
  EXPECT_TRUE(got->more);
  // Five events against a limit of two leave a next link. It is not followed, only reported, so
  // the caller never gets more than it asked for.
  EXPECT_EQ(requests_to(FakeMicrosoft::kCalendarViewPath).size(), 1u);
}

TEST_F(OutlookCalendar, TheMailboxZoneIsAskedOnceForEachAccount) {
  // One connector is used throughout, because it is the one that has to remember the zone.
  auto c = connector();
  auto first = c->time_zone(account_, {});
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(*first, "Europe/Berlin");
  store::ConnectedAccount shouted = account_;
  // An id in capitals has to find the zone already stored; a lookup that minded letter case would
  // ask a second time.
  for (char& ch : shouted.account_id) ch = static_cast<char>(std::toupper(ch));
  auto second = c->time_zone(shouted, {});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, "Europe/Berlin");
  // Listing needs the zone for its Prefer header, so it too would show up as another settings
  // request if the zone were not remembered.
  ASSERT_TRUE(c->list_events(account_, from, to, 50, {}).ok());
  const auto asked = requests_to(FakeMicrosoft::kMailboxSettingsPath);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].target, "/v1.0/me/mailboxSettings?%24select=timeZone");
  EXPECT_TRUE(prefers(asked[0]).empty());
}

TEST_F(OutlookCalendar, MailboxZonesAsGraphGivesThem) {
  // No zone means that the member is missing from the reply, and an empty prefer marks a row in
  // which both calls have to fail with the same sentence.
  struct Case {
    const char* name;
    std::optional<Json> zone;
    std::string answer;  // the zone, or the error
    std::string prefer;
  };
  const std::string unknown =
      "the mailbox's time zone ' Custom Zone ' is not one Quenmoor knows, so it cannot show its "
      "times; ask the user to choose a standard time zone in Outlook's settings";
  // Graph may give a Windows or an IANA name; callers always get an IANA name and the Prefer
  // header a Windows one. Vienna has no Windows name in the table, so the view is asked for in UTC
  // while time_zone still answers Europe/Vienna. An unknown name is quoted with its blanks.
  const std::vector<Case> cases = {
      {"a Windows name", Json("Pacific Standard Time"), "America/Los_Angeles",
       "Pacific Standard Time"},
      {"an IANA name", Json("Europe/Berlin"), "Europe/Berlin", kBerlin},
      {"a zone without a row", Json("Europe/Vienna"), "Europe/Vienna", "UTC"},
      {"missing", std::nullopt, "Microsoft Graph returned no time zone for the mailbox", ""},
      {"empty", Json(""), "Microsoft Graph returned no time zone for the mailbox", ""},
      {"not a text", Json(7), "Microsoft Graph returned no time zone for the mailbox", ""},
      {"unknown", Json(" Custom Zone "), unknown, ""},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    behave([&](FakeMicrosoft::Behaviour& b) { b.mailbox_time_zone = each.zone; });
    // Taken after the behaviour is set, since a connector that had already asked would answer with
    // the previous row's zone.
    auto c = connector();
    auto zone = c->time_zone(account_, {});
    auto listed = c->list_events(account_, from, to, 50, {});
    if (each.prefer.empty()) {
      ASSERT_FALSE(zone.ok());
      EXPECT_EQ(zone.error().text(), each.answer);
      ASSERT_FALSE(listed.ok());
      EXPECT_EQ(listed.error().text(), each.answer);
      continue;
    }
    ASSERT_TRUE(zone.ok()) << zone.error().text();
    EXPECT_EQ(*zone, each.answer);
    ASSERT_TRUE(listed.ok()) << listed.error().text();
    // Requests pile up over the rows, so the last one is this row's.
    EXPECT_EQ(prefers(requests_to(FakeMicrosoft::kCalendarViewPath).back()),
              std::vector<std::string>{"outlook.timezone=\"" + each.prefer + "\""});
  }
}

TEST_F(OutlookCalendar, UnreadableViewsAreRefusedWhole) {
  // One bad member refuses the whole page instead of dropping an event silently. Missing and null
  // differ: the reply accepted at the end of this test has no start at all, while a start of null
  // is refused.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"value not an array", R"({"value":{}})"},
      {"value null", R"({"value":null})"},
      {"not an object", R"([])"},
      {"an event not an object", R"({"value":[7]})"},
      {"an id of null", R"({"value":[{"id":null}]})"},
      {"isAllDay as text", R"({"value":[{"id":"a","isAllDay":"yes"}]})"},
      {"start null", R"({"value":[{"id":"a","start":null}]})"},
      {"location a text", R"({"value":[{"id":"a","location":"Room 1"}]})"},
      {"dateTime a number", R"({"value":[{"id":"a","start":{"dateTime":1}}]})"},
      {"a next link of another type", R"({"value":[],"@odata.nextLink":3})"},
  };
  auto c = connector();
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    const std::string text = body;
    fake_.http().route("GET", FakeMicrosoft::kCalendarViewPath, [text](const FakeRequest&) {
      return FakeReply::text(200, text, "application/json");
    });
    auto got = c->list_events(account_, from, to, 50, {});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, "invalid calendar view response");
    // The message is the same for every row; what was wrong is left to the causes.
    EXPECT_FALSE(got.error().causes.empty());
  }
  // Keys not listed, and null where null means none, are fine.
  fake_.http().route("GET", FakeMicrosoft::kCalendarViewPath, [](const FakeRequest&) {
    return FakeReply::text(
        200,
        R"({"value":[{"id":"a","subject":null,"showAs":null,"extra":[1]}],"@odata.nextLink":null})",
        "application/json");
  });
  auto fine = c->list_events(account_, from, to, 50, {});
  ASSERT_TRUE(fine.ok()) << fine.error().text();
  ASSERT_EQ(fine->events.size(), 1u);
  // A next link of null counts as the last page.
  EXPECT_FALSE(fine->more);
}

TEST(GraphWallTime, OnlyGraphsOwnFormReads) {
  using std::chrono::nanoseconds;
  // The second column is the fraction in nanoseconds, or nothing for a text that must not read.
  // Digits past the ninth are cut, not rounded, so 5000 nines give 999999999. The years 1 and 9999
  // are well formed but lie outside what a 64-bit count of nanoseconds can hold, roughly 1677 to
  // 2262, and +025 has the right length but a sign in place of a digit.
  const std::vector<std::pair<std::string, std::optional<long long>>> cases = {
      {"2025-03-01T09:00:00", 0},
      {"2025-03-01T09:00:00.0000000", 0},
      {"2025-03-01T09:00:00.5", 500000000},
      {"2025-03-01T09:00:00.1234567891", 123456789},
      {"2025-03-01T09:00:00." + std::string(5000, '9'), 999999999},
      {"2025-03-01T09:00:00.", std::nullopt},
      {"2025-03-01T09:00:00Z", std::nullopt},
      {"2025-03-01T09:00:00+01:00", std::nullopt},
      {"2025-03-01 09:00:00", std::nullopt},
      {"2025-02-29T09:00:00", std::nullopt},
      {"2025-03-01T24:00:00", std::nullopt},
      {"2025-03-01T09:00:60", std::nullopt},
      {"9999-12-31T23:59:59", std::nullopt},
      {"0001-01-01T00:00:00", std::nullopt},
      {"+025-03-01T09:00:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, fraction] : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    auto got = read_graph_wall_time(text);
    ASSERT_EQ(got.has_value(), fraction.has_value());
    if (!got) continue;
    // Splits the time into whole seconds and the rest, so the fraction is checked by itself and
    // every readable row can share one expected date.
    const auto whole = date::floor<std::chrono::seconds>(*got);
    EXPECT_EQ((*got - whole).count(), *fraction);
    EXPECT_EQ(date::format("%Y-%m-%dT%H:%M:%S", whole), "2025-03-01T09:00:00");
  }
}

// The times are fixed instants, 08:00 to 09:00 UTC on a winter day; the zone only decides how they
// are written. An empty key sends no transaction id.
mail::NewEvent new_event(const char* zone, const char* key) {
  mail::NewEvent e;
  e.summary = "Planning";
  e.start = utc("2025-03-03T08:00:00Z");
  e.end = utc("2025-03-03T09:00:00Z");
  e.time_zone = zone;
  e.idempotency_key = key;
  return e;
}

TEST_F(OutlookCalendar, NewEventsAreWrittenInAWindowsNameWithTheirClockOrInUtc) {
  auto c = connector();
  mail::NewEvent berlin = new_event("Europe/Berlin", "0123456789abcdef0123456789abcdef");
  berlin.location = "Room 4";
  berlin.description = "Quarterly";
  auto made = c->create_event(account_, berlin, {});
  ASSERT_TRUE(made.ok()) << made.error().text();
  // Vienna has no Windows name of its own, but keeps Berlin's clock.
  auto vienna = c->create_event(account_, new_event("Europe/Vienna", ""), {});
  ASSERT_TRUE(vienna.ok());
  // Troll's clock (UTC, two hours ahead in the European summer) is no
  // Windows zone's: its event is written in UTC, at the same instants.
  auto troll = c->create_event(account_, new_event("Antarctica/Troll", ""), {});
  ASSERT_TRUE(troll.ok());
  const auto stored = fake_.events();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(Json(*made), stored[0]["id"]);
  Json sent = stored[0];
  // The fake adds the id. With it removed the whole body can be compared, so an extra member would
  // fail too.
  sent.erase("id");
  // 08:00 UTC is 09:00 on Berlin's winter clock, and the times go out without an offset because
  // the zone stands beside them.
  EXPECT_EQ(sent, (Json{{"subject", "Planning"},
                        {"start", {{"dateTime", "2025-03-03T09:00:00"}, {"timeZone", kBerlin}}},
                        {"end", {{"dateTime", "2025-03-03T10:00:00"}, {"timeZone", kBerlin}}},
                        {"location", {{"displayName", "Room 4"}}},
                        {"body", {{"contentType", "text"}, {"content", "Quarterly"}}},
                        {"transactionId", "0123456789abcdef0123456789abcdef"}}));
  sent = stored[1];
  sent.erase("id");
  // Location, description and key were not given, so their members are left out and not sent
  // empty.
  EXPECT_EQ(sent, (Json{{"subject", "Planning"},
                        {"start", {{"dateTime", "2025-03-03T09:00:00"}, {"timeZone", kBerlin}}},
                        {"end", {{"dateTime", "2025-03-03T10:00:00"}, {"timeZone", kBerlin}}}}));
  sent = stored[2];
  sent.erase("id");
  EXPECT_EQ(sent, (Json{{"subject", "Planning"},
                        {"start", {{"dateTime", "2025-03-03T08:00:00"}, {"timeZone", "UTC"}}},
                        {"end", {{"dateTime", "2025-03-03T09:00:00"}, {"timeZone", "UTC"}}}}));
  for (const auto& post : requests_to(FakeMicrosoft::kEventsPath))
    EXPECT_TRUE(prefers(post).empty());
  // Only the event written in UTC carries a note saying so.
  EXPECT_EQ(c->event_zone_note(new_event("Europe/Berlin", "")), std::nullopt);
  EXPECT_EQ(c->event_zone_note(new_event("Europe/Vienna", "")), std::nullopt);
  EXPECT_EQ(c->event_zone_note(new_event("Antarctica/Troll", "")),
            "Outlook has no time zone that keeps Antarctica/Troll's clock, so the event was "
            "written in UTC: it is at the time asked, and Outlook shows it in UTC.");
}

TEST_F(OutlookCalendar, AnInsertWhoseAnswerIsLostIsAnOutcomeUnknown) {
  auto c = connector();
  // The fake carries out the insert and then drops the answer, which is why one event is stored
  // although the call fails.
  Fault dropped;
  dropped.kind = FaultKind::answer_dropped;
  fake_.http().fault("POST", FakeMicrosoft::kEventsPath, dropped);
  const auto e = new_event("Europe/Berlin", "fedcba9876543210fedcba9876543210");
  auto lost = c->create_event(account_, e, {});
  ASSERT_FALSE(lost.ok());
  EXPECT_TRUE(lost.error().outcome_unknown);
  EXPECT_EQ(fake_.events().size(), 1u);
  // The same transaction again makes no second event.
  auto again = c->create_event(account_, e, {});
  ASSERT_TRUE(again.ok()) << again.error().text();
  // The key goes out as the transactionId, by which the repeated insert is recognised and answered
  // with the first event's id. A caller can therefore retry after an unknown outcome if it keeps
  // the key.
  EXPECT_EQ(Json(*again), fake_.events()[0]["id"]);
  EXPECT_EQ(fake_.events().size(), 1u);
}

TEST_F(OutlookCalendar, FailedInsertsSayWhetherTheEventMayExist) {
  struct Case {
    const char* name;
    std::function<void(OutlookCalendar&)> arrange;
    bool unknown;
  };
  // The outcome is unknown when the server may have acted: a 503 or a reply cut off midway. A 400
  // or 429 is a refusal, and without a token the insert is never sent, so in those rows the event
  // cannot exist.
  const std::vector<Case> cases = {
      {"503",
       [](OutlookCalendar& t) {
         Fault f;
         f.kind = FaultKind::server_error;
         f.status = 503;
         t.fake_.http().fault("POST", FakeMicrosoft::kEventsPath, f);
       },
       true},
      {"a reply cut off",
       [](OutlookCalendar& t) {
         Fault f;
         f.kind = FaultKind::cut_off;
         t.fake_.http().fault("POST", FakeMicrosoft::kEventsPath, f);
       },
       true},
      {"400",
       [](OutlookCalendar& t) {
         Fault f;
         f.kind = FaultKind::server_error;
         f.status = 400;
         t.fake_.http().fault("POST", FakeMicrosoft::kEventsPath, f);
       },
       false},
      {"429",
       [](OutlookCalendar& t) {
         Fault f;
         f.kind = FaultKind::too_many_requests;
         t.fake_.http().fault("POST", FakeMicrosoft::kEventsPath, f);
       },
       false},
      {"no token",
       [](OutlookCalendar& t) {
         (void)keys::split_secret_delete(*t.keychain_, kKeychainService, t.account_.account_id);
       },
       false},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    // A new account for each row, so that a deleted token or anything remembered about the last
    // account does not reach the next row.
    account_ = make_account(kOrgTenant);
    each.arrange(*this);
    auto got = connector()->create_event(account_, new_event("Europe/Berlin", ""), {});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().outcome_unknown, each.unknown) << got.error().text();
  }
  // A reply without an id.
  fake_.http().route("POST", FakeMicrosoft::kEventsPath,
                     [](const FakeRequest&) { return FakeReply::json(Json::object(), 201); });
  // The last row deleted its account's token, so another account is needed to get as far as the
  // insert.
  account_ = make_account(kOrgTenant);
  auto unnamed = connector()->create_event(account_, new_event("Europe/Berlin", ""), {});
  ASSERT_TRUE(unnamed.ok());
  // The 201 says the event was created, so this is a success with a placeholder id; an error could
  // lead the caller to create it twice.
  EXPECT_EQ(*unnamed, "unknown");
}

}  // namespace
}  // namespace qm::connectors::microsoft::outlook_calendar_test
