// Busy times of Outlook accounts over the real connector and the fake
// Microsoft over TLS: the schedule of an organisation's account, and the
// calendar view of a personal one read page by page up to its limit, with
// a token that expires part-way and a next link that leads off Graph.
#include <gtest/gtest.h>

#include "connectors_microsoft/calendar.h"
#include "graph_fixture.h"
#include "mail/calendar_time.h"

namespace qm::connectors::microsoft::outlook_free_busy_test {
namespace {

using namespace graph_fixture;

// For literals in valid RFC 3339 form only: the parsed value is dereferenced without a check.
mail::Instant at(const char* text) { return *mail::parse_rfc3339(text); }

// The date text has no offset of its own; as in Graph's replies, the zone stands in a field beside
// it.
Json utc_time(const char* date_time) { return Json{{"dateTime", date_time}, {"timeZone", "UTC"}}; }

// A null status leaves the field out altogether, which is how a test builds an item that does not
// say whether it is busy.
Json item(Json status, const char* start, const char* end) {
  Json out{{"start", utc_time(start)}, {"end", utc_time(end)}};
  if (!status.is_null()) out["status"] = std::move(status);
  return out;
}

class OutlookFreeBusy : public GraphAccount {
 public:
  // The base fixture is set up first, as the calls after it work on what it prepares. The mailbox
  // gets a zone other than UTC so that tests can tell whether it was used.
  void SetUp() override {
    GraphAccount::SetUp();
    behave(
        [](FakeMicrosoft::Behaviour& b) { b.mailbox_time_zone = Json("W. Europe Standard Time"); });
    org_ = make_account(kOrgTenant);
  }
  std::shared_ptr<MicrosoftConnector> both() { return connector({account_, org_}); }
  // `n` busy events of an hour each, in UTC.
  void add_events(size_t n) {
    // All events share the same hour. Tests compare the number of intervals with `n`, which holds
    // only because overlapping or equal intervals are not merged.
    for (size_t i = 0; i < n; ++i) {
      fake_.add_event(Json{{"id", "e" + std::to_string(i)},
                           {"showAs", "busy"},
                           {"start", utc_time("2025-03-03T08:00:00.0000000")},
                           {"end", utc_time("2025-03-03T09:00:00.0000000")}});
    }
  }
  const mail::Instant from = at("2025-03-01T00:00:00Z");
  const mail::Instant to = at("2025-03-08T00:00:00Z");
  store::ConnectedAccount org_;
};

TEST_F(OutlookFreeBusy, AnOrganisationsAccountReadsItsSchedule) {
  behave([](FakeMicrosoft::Behaviour& b) {
    // Kept are items with two readable times, an end after the start and a status other than
    // "free" in any case. That drops the two free ones, the garbage start, the one of no length
    // and the one that runs backwards.
    b.schedule_reply = Json{
        {"value", Json::array({Json{
                      {"scheduleId", "x"},
                      {"scheduleItems",
                       Json::array({item("busy", "2025-03-03T08:00:00.0000000",
                                         "2025-03-03T09:00:00.0000000"),
                                    item("free", "2025-03-03T10:00:00", "2025-03-03T11:00:00"),
                                    item("FrEe", "2025-03-03T10:00:00", "2025-03-03T11:00:00"),
                                    item("tentative", "2025-03-04T10:00:00", "2025-03-04T11:30:00"),
                                    item("oof", "garbage", "2025-03-04T11:30:00"),
                                    item("busy", "2025-03-05T10:00:00", "2025-03-05T10:00:00"),
                                    item("busy", "2025-03-05T12:00:00", "2025-03-05T10:00:00"),
                                    item(nullptr, "2025-03-06T10:00:00", "2025-03-06T10:30:00"),
                                    Json{{"status", "busy"},
                                         {"start", {{"dateTime", "2025-02-28T23:00:00"}}},
                                         {"end",
                                          {{"dateTime", "2025-03-01T09:00:00"},
                                           {"timeZone", "Pacific Standard Time"}}}}})}}})}};
  });
  auto got = both()->busy_times(org_, from, to, {});
  ASSERT_TRUE(got.ok()) << got.error().text();
  // The item without a status counts as busy. In the last one, the start has no zone and is read
  // as UTC, while 09:00 Pacific in winter is 17:00Z. It begins before `from` yet is not clipped,
  // and comes last because the reply's order is kept.
  const std::vector<mail::BusyInterval> want = {
      {at("2025-03-03T08:00:00Z"), at("2025-03-03T09:00:00Z")},
      {at("2025-03-04T10:00:00Z"), at("2025-03-04T11:30:00Z")},
      {at("2025-03-06T10:00:00Z"), at("2025-03-06T10:30:00Z")},
      {at("2025-02-28T23:00:00Z"), at("2025-03-01T17:00:00Z")},
  };
  EXPECT_EQ(*got, want);
  const auto asked = requests_to(FakeMicrosoft::kSchedulePath);
  ASSERT_EQ(asked.size(), 1u);
  // Compared as parsed JSON, so the order of keys in the body does not matter.
  EXPECT_EQ(Json::parse(asked[0].body),
            (Json{{"schedules", Json::array({org_.email})},
                  {"startTime", {{"dateTime", "2025-03-01T00:00:00"}, {"timeZone", "UTC"}}},
                  {"endTime", {{"dateTime", "2025-03-08T00:00:00"}, {"timeZone", "UTC"}}}}));
  EXPECT_EQ(prefers(asked[0]), std::vector<std::string>{"outlook.timezone=\"UTC\""});
  EXPECT_EQ(requests_to(FakeMicrosoft::kCalendarViewPath).size(), 0u);
  // The times are asked for in UTC, so the mailbox's own zone is not needed and its settings are
  // not read.
  EXPECT_EQ(requests_to(FakeMicrosoft::kMailboxSettingsPath).size(), 0u);
}

TEST_F(OutlookFreeBusy, ScheduleRepliesThatSayNothingUsable) {
  struct Case {
    const char* name;
    Json reply;
    std::string error;
  };
  // A schedule that is missing or unreadable must be an error: an empty list of busy times would
  // look like a week that is wholly free. An item whose status is a number fails the whole reply,
  // whereas an unreadable time, in the test above, loses just that item.
  const std::vector<Case> cases = {
      {"no value", Json::object(), "Microsoft Graph returned no schedule"},
      {"value not a list", Json{{"value", "x"}}, "Microsoft Graph returned no schedule"},
      {"an empty list", Json{{"value", Json::array()}}, "Microsoft Graph returned no schedule"},
      {"an error with its message",
       Json{{"value", Json::array({Json{{"error", {{"message", "No mailbox for x"}}}}})}},
       "Microsoft Graph could not read the schedule: No mailbox for x"},
      {"an error without one",
       Json{{"value", Json::array({Json{{"error", {{"responseCode", "x"}}}}})}},
       "Microsoft Graph could not read the schedule: unknown error"},
      {"no items", Json{{"value", Json::array({Json{{"scheduleId", "x"}}})}},
       "invalid schedule response"},
      {"items null", Json{{"value", Json::array({Json{{"scheduleItems", nullptr}}})}},
       "invalid schedule response"},
      {"an item of the wrong shape",
       Json{{"value", Json::array({Json{{"scheduleItems", Json::array({Json{{"status", 3}}})}}})}},
       "invalid schedule response"},
  };
  auto c = both();
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    behave([&](FakeMicrosoft::Behaviour& b) { b.schedule_reply = each.reply; });
    auto got = c->busy_times(org_, from, to, {});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, each.error);
  }
}

TEST_F(OutlookFreeBusy, APersonalAccountReadsUpToTwentyPagesOfItsCalendar) {
  // Twenty pages of 100 is exactly the limit, so this still succeeds.
  add_events(2000);
  auto got = connector()->busy_times(account_, from, to, {});
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->size(), 2000u);
  const auto pages = requests_to(FakeMicrosoft::kCalendarViewPath);
  ASSERT_EQ(pages.size(), 20u);
  EXPECT_EQ(*pages[0].query_value("$top"), "100");
  // query_value gives a pointer, null when the parameter is absent. The first page has no $skip,
  // and the twentieth skips the 19 * 100 events before it.
  EXPECT_EQ(pages[0].query_value("$skip"), nullptr);
  EXPECT_EQ(*pages[19].query_value("$skip"), "1900");
  // The zone travels in a header, which a next link does not carry, so it has to be sent again
  // with each page.
  for (const auto& page : pages)
    EXPECT_EQ(prefers(page),
              std::vector<std::string>{"outlook.timezone=\"W. Europe Standard Time\""});
  EXPECT_EQ(requests_to(FakeMicrosoft::kSchedulePath).size(), 0u);

  // One event more, and the twentieth page still has a next link.
  fake_.add_event(Json{{"id", "last"},
                       {"start", utc_time("2025-03-04T08:00:00")},
                       {"end", utc_time("2025-03-04T09:00:00")}});
  // The whole call fails instead of returning the first 2000, because events left unread would
  // pass for free time.
  auto too_many = connector()->busy_times(account_, from, to, {});
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().text(),
            "the calendar has too many events in this range to work out free time \xE2\x80\x94 "
            "narrow it");
  // Twenty requests from each call: the next link on the twentieth page is not followed.
  EXPECT_EQ(requests_to(FakeMicrosoft::kCalendarViewPath).size(), 40u);
}

TEST_F(OutlookFreeBusy, ATokenThatExpiresBetweenPagesIsRenewedOnce) {
  add_events(1000);
  // The mailbox settings, then page 7 finds the token expired.
  behave([](FakeMicrosoft::Behaviour& b) { b.expire_token_at = 8; });
  const size_t posts = token_posts();
  auto got = connector()->busy_times(account_, from, to, {});
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->size(), 1000u);
  const auto pages = requests_to(FakeMicrosoft::kCalendarViewPath);
  // Ten pages hold the 1000 events, and page 7 is asked for twice. Entries 6 and 7 therefore have
  // the same target but different tokens, and the six pages already read are not fetched again.
  ASSERT_EQ(pages.size(), 11u);
  EXPECT_EQ(pages[6].target, pages[7].target);
  EXPECT_NE(pages[6].bearer(), pages[7].bearer());
  // One post for the first token and one for its renewal.
  EXPECT_EQ(token_posts() - posts, 2u);
}

TEST_F(OutlookFreeBusy, ANextLinkOffGraphIsRefusedBeforeItIsFollowed) {
  add_events(300);
  struct Case {
    const char* name;
    std::function<void(FakeMicrosoft::Behaviour&)> arrange;
  };
  const std::vector<Case> cases = {
      {"another host", [](FakeMicrosoft::Behaviour& b) { b.off_graph_page = 2; }},
      {"the host in capitals",
       [this](FakeMicrosoft::Behaviour& b) {
         // Upper-cases the scheme and host of the fake's own address. The link is refused all the
         // same, so the origin is compared letter by letter as written.
         std::string shouted = fake_.base_url();
         for (char& ch : shouted) ch = static_cast<char>(std::toupper(ch));
         b.off_graph_page = 1;
         b.off_graph_origin = shouted;
       }},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    behave(each.arrange);
    // Taken for each case, as the log and the token posts run on from one case to the next.
    const size_t before = fake_.http().request_count();
    const size_t posts = token_posts();
    auto got = connector()->busy_times(account_, from, to, {});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), kOutsideGraph);
    // The settings, then the pages up to the one with the bad link.
    EXPECT_EQ(fake_.http().request_count() - before,
              1 + fake_.behaviour().off_graph_page + (token_posts() - posts));
  }
}

TEST_F(OutlookFreeBusy, PersonalEventsCountAsBusyUnlessFreeOrCancelled) {
  // An all-day event runs from midnight to midnight in the mailbox's zone, whatever zone its times
  // name. W. Europe is an hour ahead of UTC in winter, so 1 March starts at 23:00Z on 28 February.
  Json all_day{{"id", "holiday"},
               {"isAllDay", true},
               {"start", {{"dateTime", "2025-03-01T00:00:00.0000000"}, {"timeZone", "UTC"}}},
               {"end", {{"dateTime", "2025-03-02T00:00:00.0000000"}, {"timeZone", "UTC"}}}};
  fake_.add_event(all_day);
  // 08:00 Pacific in January is 16:00Z. The event lies weeks before `from` and is still expected,
  // so the connector does not filter by range what Graph returns.
  fake_.add_event(
      Json{{"id", "pst"},
           {"start", {{"dateTime", "2025-01-15T08:00:00"}, {"timeZone", "Pacific Standard Time"}}},
           {"end", {{"dateTime", "2025-01-15T09:00:00"}, {"timeZone", "Pacific Standard Time"}}}});
  fake_.add_event(Json{{"id", "free"},
                       {"showAs", "Free"},
                       {"start", utc_time("2025-03-03T08:00:00")},
                       {"end", utc_time("2025-03-03T09:00:00")}});
  // It has no showAs, which alone would count as busy, so the cancelled flag is what removes it.
  fake_.add_event(Json{{"id", "cancelled"},
                       {"isCancelled", true},
                       {"start", utc_time("2025-03-03T08:00:00")},
                       {"end", utc_time("2025-03-03T09:00:00")}});
  // Start and end are equal, so it takes up no time and is dropped although tentative counts as
  // busy.
  fake_.add_event(Json{{"id", "empty"},
                       {"showAs", "tentative"},
                       {"start", utc_time("2025-03-03T08:00:00")},
                       {"end", utc_time("2025-03-03T08:00:00")}});
  fake_.add_event(Json{{"id", "half"}, {"start", utc_time("2025-03-03T08:00:00")}});
  // A copy of the all-day event with an unreadable end. It is dropped as a whole, like the event
  // above that has no end.
  Json mixed = all_day;
  mixed["end"] = Json{{"dateTime", "not a time"}};
  fake_.add_event(mixed);
  auto got = connector()->busy_times(account_, from, to, {});
  ASSERT_TRUE(got.ok()) << got.error().text();
  const std::vector<mail::BusyInterval> want = {
      {at("2025-02-28T23:00:00Z"), at("2025-03-01T23:00:00Z")},
      {at("2025-01-15T16:00:00Z"), at("2025-01-15T17:00:00Z")},
  };
  EXPECT_EQ(*got, want);
}

TEST_F(OutlookFreeBusy, TheRoadIsChosenByTheTenantAfterTheLastPoint) {
  struct Case {
    std::string id;
    bool personal;
  };
  // The tenant is what follows the last point, compared whole and without regard to case. So an id
  // with something after the tenant, without any point, with a digit missing or with a letter in
  // front is not personal.
  const std::vector<Case> cases = {
      {"oid.9188040d-6c67-4c5b-b112-36a304b66dad", true},
      {"oid.9188040D-6C67-4C5B-B112-36A304B66DAD", true},
      {"a.9188040d-6c67-4c5b-b112-36a304b66dad.other", false},
      {"9188040d-6c67-4c5b-b112-36a304b66dad", false},
      {"oid.9188040d-6c67-4c5b-b112-36a304b66da", false},
      {"oid.x9188040d-6c67-4c5b-b112-36a304b66dad", false},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.id);
    EXPECT_EQ(is_personal_account(each.id), each.personal);
  }
}

}  // namespace
}  // namespace qm::connectors::microsoft::outlook_free_busy_test
