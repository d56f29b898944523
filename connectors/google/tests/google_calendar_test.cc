/*
 * Drives the Google connector's calendar half against a local fake and checks what its callers get
 * back: listed events, the calendar's time zone, busy intervals and inserted events. A test plants
 * events, replies or faults in the fixture's fake, calls a connector with the fixture's account
 * and compares the result or the error text. Several tests also read the fake's request log to pin
 * how many requests went out and what they held. That log grows for the length of a test, so
 * repeated rounds compare counts taken before and after. The page reader and the time writer are
 * also called directly, without a connector.
 */
#include <gtest/gtest.h>

#include "connectors_google/calendar.h"
#include "google_provider_fixture.h"
#include "mail/calendar_time.h"

namespace qm::connectors::google::google_calendar_test {
namespace {

using provider_fixture::GoogleProvider;
using qm::testing::FakeGoogle;
using qm::testing::FakeReply;
using qm::testing::FakeRequest;
using qm::testing::Fault;
using qm::testing::FaultKind;
using namespace std::chrono;

class GoogleCalendarProvider : public GoogleProvider {};

// Expected instants are built in UTC, so a comparison passes only if the connector has applied the
// offset written in the event's own time string.
mail::Instant utc(int y, unsigned m, unsigned d, int h, int min) {
  return sys_days(year(y) / m / d) + hours(h) + minutes(min);
}

// The strings go to the fake unparsed, so a test can plant any offset or an extreme year. The id
// doubles as the summary.
Json timed(const std::string& id, const std::string& start, const std::string& end) {
  return {
      {"id", id}, {"summary", id}, {"start", {{"dateTime", start}}}, {"end", {{"dateTime", end}}}};
}

// Wall-clock times that are skipped or repeated at a clock change must still give the right
// instants. The test also covers all-day events, a cancelled event and one whose times cannot be
// read.
TEST_F(GoogleCalendarProvider, EventsAcrossTheClockChangesAndAllDay) {
  // The wall clock shows two hours between these times but only one passes: 01:30+01:00 is 00:30Z
  // and 03:30+02:00 is 01:30Z.
  google_.put_event(timed("spring", "2025-03-30T01:30:00+01:00", "2025-03-30T03:30:00+02:00"));
  google_.put_event(
      timed("autumn-first", "2025-10-26T02:30:00+02:00", "2025-10-26T02:45:00+02:00"));
  // This has the same wall-clock times as the event before it and differs only in its offset.
  // 02:30+02:00 is 00:30Z and 02:30+01:00 is 01:30Z, so dropping the offset would make the two
  // equal.
  google_.put_event(
      timed("autumn-second", "2025-10-26T02:30:00+01:00", "2025-10-26T02:45:00+01:00"));
  google_.put_event(
      {{"id", "day"}, {"start", {{"date", "2025-03-01"}}}, {"end", {{"date", "2025-03-02"}}}});
  google_.put_event({{"id", "gone"}, {"status", "cancelled"}, {"start", {{"date", "2025-03-01"}}}});
  // The capital letter in the status matters: only the exact word "cancelled" drops an event, so
  // this one is kept. Its start has both a dateTime and a date, and it has no end at all.
  google_.put_event({{"id", "odd"},
                     {"status", "Cancelled"},
                     {"summary", nullptr},
                     {"start", {{"dateTime", "soon"}, {"date", "2025-03-01"}}}});
  auto gcal = connector();
  EXPECT_EQ(gcal->id(), "gcal");
  auto list = gcal->list_events(account_, utc(2025, 3, 1, 0, 0), utc(2025, 3, 31, 0, 0), 50, {});
  ASSERT_TRUE(list.ok()) << list.error().text();
  // Six events were planted and only "gone" is dropped. The autumn events lie outside the range
  // asked for and still come back, so neither the fake nor the connector filters by time here; the
  // range is checked through the query below.
  ASSERT_EQ(list->events.size(), 5u);
  EXPECT_FALSE(list->more);
  EXPECT_EQ(list->events[0].start, mail::EventTime(utc(2025, 3, 30, 0, 30)));
  EXPECT_EQ(list->events[0].end, mail::EventTime(utc(2025, 3, 30, 1, 30)));
  EXPECT_EQ(list->events[1].start, mail::EventTime(utc(2025, 10, 26, 0, 30)));
  EXPECT_EQ(list->events[2].start, mail::EventTime(utc(2025, 10, 26, 1, 30)));
  // An all-day event keeps plain dates and is not turned into midnight in some zone. Its end is
  // the day after, as Google sent it.
  EXPECT_EQ(list->events[3].start, mail::EventTime(year(2025) / 3 / 1));
  EXPECT_EQ(list->events[3].end, mail::EventTime(year(2025) / 3 / 2));
  EXPECT_EQ(list->events[4].id, "odd");
  EXPECT_EQ(list->events[4].summary, std::nullopt);
  // A dateTime that does not parse wins over the readable date beside it, so there is no falling
  // back to 1 March. The missing end gives the same unreadable value, and neither one fails the
  // listing.
  EXPECT_EQ(list->events[4].start, mail::EventTime(mail::UnreadableTime{}));
  EXPECT_EQ(list->events[4].end, mail::EventTime(mail::UnreadableTime{}));
  const auto sent = requests_to(calendar("/calendars/primary/events"));
  ASSERT_EQ(sent.size(), 1u);
  // The comparison covers names, values and order, so adding or moving a query parameter in the
  // connector means changing this list.
  EXPECT_EQ(sent[0].query, (qm::testing::Pairs{{"timeMin", "2025-03-01T00:00:00+00:00"},
                                               {"timeMax", "2025-03-31T00:00:00+00:00"},
                                               {"singleEvents", "true"},
                                               {"orderBy", "startTime"},
                                               {"maxResults", "50"}}));
}

TEST_F(GoogleCalendarProvider, PagesAreFollowedUpToTheLimit) {
  for (int i = 0; i < 5; ++i)
    google_.put_event(
        timed("e" + std::to_string(i), "2025-03-03T09:00:00Z", "2025-03-03T10:00:00Z"));
  // Five events at two to a page make pages of 2, 2 and 1, which is why three requests are
  // expected below.
  google_.set_event_page_size(2);
  auto gcal = connector();
  auto all = gcal->list_events(account_, utc(2025, 3, 1, 0, 0), utc(2025, 3, 9, 0, 0), 50, {});
  ASSERT_TRUE(all.ok()) << all.error().text();
  EXPECT_EQ(all->events.size(), 5u);
  EXPECT_FALSE(all->more);
  const auto pages = requests_to(calendar("/calendars/primary/events"));
  ASSERT_EQ(pages.size(), 3u);
  // The page token comes after the other parameters on a follow-up request.
  EXPECT_EQ(pages[2].query.back().first, "pageToken");
  // With a limit of 3 the listing ends inside the second page. Two events are left over, so more
  // must be true, whereas the limit of 50 above ran out of events first.
  auto some = gcal->list_events(account_, utc(2025, 3, 1, 0, 0), utc(2025, 3, 9, 0, 0), 3, {});
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(some->events.size(), 3u);
  EXPECT_TRUE(some->more);
}

// Google Calendar answering pages that each name another, for ever: the
// listing stops at its count of pages and says so.
TEST_F(GoogleCalendarProvider, APageChainThatNeverEndsStopsAtItsCountOfPages) {
  const std::string path = calendar("/calendars/primary/events");
  // Empty pages and pages with one event are both tried, because a guard that counted only events
  // would never stop on empty ones. Ten pages of one event give 10, well under the limit of 50, so
  // it is the page count that ends the listing.
  for (const char* items : {"[]", R"([{"id": "e", "summary": "S"}])"}) {
    SCOPED_TRACE(items);
    const std::string page = std::string(R"({"items": )") + items + R"(, "nextPageToken": "p"})";
    // The handler holds the page text by value, since the fake keeps it after this statement.
    // Registering the path again in the second round must replace the first reply for the expected
    // count of events to hold.
    google_.http().route("GET", path, [page](const FakeRequest&) {
      return FakeReply::text(200, page, "application/json");
    });
    // The first round's ten requests are still in the log in the second round, so the check is on
    // the difference.
    const size_t before = requests_to(path).size();
    auto got =
        connector()->list_events(account_, utc(2025, 3, 1, 0, 0), utc(2025, 3, 9, 0, 0), 50, {});
    // The listing fails as a whole: the ten events already read are counted in the message but not
    // returned as a partial list.
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(),
              "Google Calendar still named another page of events after 10 pages (" +
                  std::string(std::string(items) == "[]" ? "0" : "10") +
                  " events), so Quenmoor stopped asking and the events could not be listed; "
                  "narrow the range or try again later");
    EXPECT_EQ(requests_to(path).size() - before, 10u);
  }
}

// One field of the wrong type spoils the whole page. An absent field is treated differently from a
// null one: an event without a start can be listed, while "start": null is refused here.
TEST_F(GoogleCalendarProvider, EventRepliesOfTheWrongShapeAreUnreadable) {
  const std::vector<std::string> replies = {
      R"({"items": [{"id": null}]})",
      R"({"items": [{"id": "a", "start": null}]})",
      R"({"items": {"id": "a"}})",
      R"({"items": [{"id": 5}]})",
      R"({"items": [{"summary": 3}]})",
      R"({"items": [{"start": {"dateTime": 9}}]})",
      R"({"nextPageToken": 1})",
      R"([1, 2])",
      R"({"items": [7]})",
  };
  for (const auto& text : replies) {
    auto page = read_events_page(Json::parse(text));
    EXPECT_FALSE(page.ok()) << text;
  }
  // The tolerated cases: a null page token means there is no next page, items may be absent, and a
  // page-level summary of the wrong type does not matter.
  auto fine = read_events_page(Json::parse(R"({"nextPageToken": null, "summary": 1})"));
  ASSERT_TRUE(fine.ok());
  EXPECT_FALSE(fine->next_page_token.has_value());

  // The same bad page now goes through the whole call, to show that the reader's error comes out
  // under the listing's own message with the detail kept among its causes.
  google_.http().route("GET", calendar("/calendars/primary/events"), [](const FakeRequest&) {
    return FakeReply::json(Json::parse(R"({"items": [{"id": null}]})"));
  });
  auto list =
      connector()->list_events(account_, utc(2025, 3, 1, 0, 0), utc(2025, 3, 2, 0, 0), 50, {});
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message, "invalid events response");
  EXPECT_FALSE(list.error().causes.empty());
}

// The zone name must match a known one exactly, including letter case, so "europe/berlin" is
// refused although "Europe/Berlin" passes. A value that is not a string is reported like a missing
// one.
TEST_F(GoogleCalendarProvider, TheCalendarsZone) {
  struct Case {
    std::optional<Json> zone;
    std::string answer;  // the zone, or the error's message
  };
  // Begins with the closing quote, because each case puts the opening text and the zone's name in
  // front of it.
  const std::string unknown_tail =
      "' is not one Quenmoor knows, so it cannot show its times; ask the user to choose a "
      "standard time zone in Google Calendar's settings";
  const std::vector<Case> cases = {
      {Json("Europe/Berlin"), "Europe/Berlin"},
      {Json("europe/berlin"), "the calendar's time zone 'europe/berlin" + unknown_tail},
      {Json(""), "the calendar's time zone '" + unknown_tail},
      {Json("Mars/Olympus"), "the calendar's time zone 'Mars/Olympus" + unknown_tail},
      {std::nullopt, "Google Calendar returned no time zone for the calendar"},
      {Json(3), "Google Calendar returned no time zone for the calendar"},
  };
  auto gcal = connector();
  for (const auto& c : cases) {
    google_.set_calendar_zone(c.zone);
    auto zone = gcal->time_zone(account_, {});
    EXPECT_EQ(zone.ok() ? *zone : zone.error().message, c.answer);
  }
}

// Covers the reply's shapes: an interval may have no length but may not end before it starts, and
// one bad interval fails the whole call. An error entry without a reason is shown as "unknown
// error", and an empty error list is no error.
TEST_F(GoogleCalendarProvider, BusyTimes) {
  struct Case {
    Json primary;
    std::string answer;  // "n intervals" or the message
  };
  const std::vector<Case> cases = {
      {Json::parse(
           R"({"busy": [{"start": "2025-03-03T09:00:00+01:00", "end": "2025-03-03T10:00:00+01:00"},
                                {"start": "2025-03-03T12:00:00Z", "end": "2025-03-03T12:00:00Z"}]})"),
       "2 intervals"},
      {Json::parse(R"({"errors": [{"reason": "notFound"}, {"domain": "x"}]})"),
       "Google Calendar could not read the busy times: notFound, unknown error"},
      {Json::parse(R"({"errors": [], "busy": []})"), "0 intervals"},
      {Json::parse(
           R"({"busy": [{"start": "2025-03-03T09:00:00Z", "end": "2025-03-03T08:59:59Z"}]})"),
       "Google Calendar returned a busy time that does not parse"},
      {Json::parse(R"({"busy": [{"start": "later", "end": "2025-03-03T08:59:59Z"}]})"),
       "Google Calendar returned a busy time that does not parse"},
      {Json::parse(R"({"busy": {}})"), "Google Calendar returned no busy times for the calendar"},
  };
  auto gcal = connector();
  for (const auto& c : cases) {
    google_.set_busy(c.primary);
    auto busy = gcal->busy_times(account_, utc(2025, 3, 3, 0, 0), utc(2025, 3, 4, 0, 0), {});
    // Success and failure are folded into one string, so a single column of the table can hold
    // either a count or the exact message.
    EXPECT_EQ(busy.ok() ? std::to_string(busy->size()) + " intervals" : busy.error().message,
              c.answer);
  }
  google_.set_busy(Json::parse(
      R"({"busy": [{"start": "2025-03-03T09:00:00+01:00", "end": "2025-03-03T10:00:00+01:00"}]})"));
  auto busy = gcal->busy_times(account_, utc(2025, 3, 3, 0, 0), utc(2025, 3, 4, 0, 0), {});
  ASSERT_TRUE(busy.ok());
  // 09:00+01:00 is 08:00Z, which shows that the offset was applied and not merely accepted.
  EXPECT_EQ((*busy)[0].start, utc(2025, 3, 3, 8, 0));
  const auto sent = requests_to(calendar("/freeBusy"));
  // The bodies are compared as parsed JSON, so key order and spacing in the request are free to
  // change.
  EXPECT_EQ(Json::parse(sent.back().body), (Json{{"timeMin", "2025-03-03T00:00:00+00:00"},
                                                 {"timeMax", "2025-03-04T00:00:00+00:00"},
                                                 {"items", Json::array({{{"id", "primary"}}})}}));
}

// Anyone who can invite the user chooses these values: a year beyond what
// an instant can count is an absent time, or a busy time that does not parse.
TEST_F(GoogleCalendarProvider, YearsBeyondTheBoundsAreNoTime) {
  // A signed 64-bit count of nanoseconds from 1970 runs out on 2262-04-11 and begins on
  // 1677-09-21, within a fraction of a second after the start used in the next event. Unchecked,
  // such values would overflow into some other, believable time.
  google_.put_event(timed("far", "2262-04-12T00:00:00Z", "9999-12-31T23:59:59+23:59"));
  google_.put_event(timed("early", "1677-09-21T00:12:43Z", "1600-01-01T00:00:00-01:00"));
  // Times in 2200 and 1700 are still read, while the all-day event below, in 2201 and 1699, is
  // not. The bound on years is therefore much tighter than what the count could hold. This event
  // ends before it starts, and listing accepts that.
  google_.put_event(timed("edge", "2200-12-31T23:00:00Z", "1700-01-01T00:00:00Z"));
  google_.put_event(
      {{"id", "days"}, {"start", {{"date", "2201-01-01"}}}, {"end", {{"date", "1699-12-31"}}}});
  auto gcal = connector();
  auto list = gcal->list_events(account_, utc(2025, 3, 1, 0, 0), utc(2025, 3, 31, 0, 0), 50, {});
  ASSERT_TRUE(list.ok()) << list.error().text();
  ASSERT_EQ(list->events.size(), 4u);
  const mail::EventTime absent(mail::UnreadableTime{});
  // These are "far", "early" and "days", in the order they were put in; index 2 is "edge", which
  // is checked separately.
  for (size_t i : {0, 1, 3}) {
    SCOPED_TRACE(list->events[i].id);
    EXPECT_EQ(list->events[i].start, absent);
    EXPECT_EQ(list->events[i].end, absent);
  }
  EXPECT_EQ(list->events[2].start, mail::EventTime(utc(2200, 12, 31, 23, 0)));
  EXPECT_EQ(list->events[2].end, mail::EventTime(utc(1700, 1, 1, 0, 0)));
  // Busy times are stricter than events: here an out-of-range end fails the call, where an event
  // would only lose that time.
  for (const char* far : {"2262-04-12T00:00:00Z", "1677-01-01T00:00:00Z", "9999-01-01T00:00:00Z"}) {
    SCOPED_TRACE(far);
    google_.set_busy({{"busy", Json::array({{{"start", "2025-03-03T09:00:00Z"}, {"end", far}}})}});
    auto busy = gcal->busy_times(account_, utc(2025, 3, 3, 0, 0), utc(2025, 3, 4, 0, 0), {});
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error().message, "Google Calendar returned a busy time that does not parse");
  }
}

// Gives both ends in UTC with a zone beside them, so the insert has to convert: 08:00Z in March is
// 09:00+01:00 in Berlin. The extra 250 ms shows that fractions survive, and the location is left
// unset to show that it is then not sent.
mail::NewEvent new_event(const std::string& key) {
  mail::NewEvent event;
  event.summary = "Dentist";
  event.idempotency_key = key;
  event.start = utc(2025, 3, 3, 8, 0);
  event.end = utc(2025, 3, 3, 9, 0) + milliseconds(250);
  event.time_zone = "Europe/Berlin";
  return event;
}

// The caller's idempotency key becomes the event's id, so a doubtful insert can be settled by
// reading that id back. The test checks the three endings a caller must tell apart: made,
// certainly not made, and unknown.
TEST_F(GoogleCalendarProvider, InsertsCarryTheCallersIdAndAreReadBackWhenUnsure) {
  enum class Ending { made, unknown, failed };
  struct Case {
    const char* name;
    std::function<void(GoogleCalendarProvider&, const std::string& key)> arrange;
    Ending ending;
  };
  const std::string events = std::string(FakeGoogle::kCalendar) + "/calendars/primary/events";
  const std::vector<Case> cases = {
      {"made at once", [](GoogleCalendarProvider&, const std::string&) {}, Ending::made},
      {"already there: a 409 read back",
       [](GoogleCalendarProvider& t, const std::string& key) {
         // With a live event already under the key the insert counts as made, so a caller that
         // repeats itself gets the same id and no second event.
         t.google_.put_event({{"id", key}, {"status", "confirmed"}, {"start", {}}, {"end", {}}});
       },
       Ending::made},
      {"a 409 for a cancelled event",
       [](GoogleCalendarProvider& t, const std::string& key) {
         // The id is taken but the event is cancelled, so the conflict does not prove that this
         // insert took effect; it is reported as unknown.
         t.google_.put_event({{"id", key}, {"status", "cancelled"}, {"start", {}}, {"end", {}}});
       },
       Ending::unknown},
      {"kept, answer dropped, read back",
       [&](GoogleCalendarProvider& t, const std::string&) {
         t.google_.http().fault("POST", events, Fault{FaultKind::answer_dropped});
       },
       Ending::made},
      {"kept, answer dropped, read back refused",
       [&](GoogleCalendarProvider& t, const std::string& key) {
         // Both ways of learning the outcome are cut off: the POST's answer is lost and the read
         // back fails, so the error must say that the event may exist.
         t.google_.http().fault("POST", events, Fault{FaultKind::answer_dropped});
         t.google_.refuse("GET", events + "/" + key, 500, "backendError");
       },
       Ending::unknown},
      {"a 503 before it was kept",
       [&](GoogleCalendarProvider& t, const std::string&) {
         // Nothing was kept here, yet the client cannot tell that from a 503, so the ending is
         // unknown and not failed.
         t.google_.http().fault("POST", events, Fault{FaultKind::server_error, 503});
       },
       Ending::unknown},
      {"a 403",
       [&](GoogleCalendarProvider& t, const std::string&) {
         t.google_.refuse("POST", events, 403, "forbidden");
       },
       Ending::failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh key for each case keeps events left in the fake by earlier cases from matching this
    // one.
    const std::string key = random_hex(16);
    const size_t before = google_.events().size();
    c.arrange(*this, key);
    // Tells whether arranging the case planted the event. If so, the stored body is the test's own
    // and not the connector's, and the checks of its content further down are skipped.
    const bool preexisting = google_.events().size() > before;
    auto made = connector()->create_event(account_, new_event(key), {});
    size_t with_key = 0;
    for (const auto& e : google_.events()) with_key += e.value("id", "") == key ? 1 : 0;
    switch (c.ending) {
      case Ending::made:
        ASSERT_TRUE(made.ok()) << made.error().text();
        EXPECT_EQ(*made, key);
        EXPECT_EQ(with_key, 1u);
        break;
      case Ending::unknown:
        ASSERT_FALSE(made.ok());
        EXPECT_TRUE(made.error().outcome_unknown) << made.error().text();
        // The count can be 1, when the event was kept but could not be confirmed, or 0, after the
        // 503. More than one would be a duplicate.
        EXPECT_LE(with_key, 1u);
        break;
      case Ending::failed:
        ASSERT_FALSE(made.ok());
        EXPECT_FALSE(made.error().outcome_unknown);
        EXPECT_EQ(with_key, 0u);
        break;
    }
    if (!preexisting && c.ending == Ending::made) {
      const auto stored = google_.events().back();
      EXPECT_EQ(stored["start"],
                (Json{{"dateTime", "2025-03-03T09:00:00+01:00"}, {"timeZone", "Europe/Berlin"}}));
      // The fraction keeps its trailing zero, so 250 ms is written as .250 and not as .25.
      EXPECT_EQ(stored["end"], (Json{{"dateTime", "2025-03-03T10:00:00.250+01:00"},
                                     {"timeZone", "Europe/Berlin"}}));
      EXPECT_EQ(stored["summary"], "Dentist");
      EXPECT_FALSE(stored.contains("location"));
    }
  }
  // From here on the log must not grow: an unknown zone or an unusable key is refused before a
  // request is sent, which is why the outcome is known. Read backs go to a longer path and are not
  // in this count.
  const size_t sent = requests_to(calendar("/calendars/primary/events")).size();
  mail::NewEvent nowhere = new_event(random_hex(16));
  nowhere.time_zone = "Nowhere/City";
  auto refused = connector()->create_event(account_, nowhere, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().outcome_unknown);
  // Google's event ids use the digits and the letters a to v, with at least five characters. These
  // keys break that through path characters, capitals and a length of three.
  for (const char* key : {"../../x", "ABCDEF0123", "abc"}) {
    auto odd = connector()->create_event(account_, new_event(key), {});
    ASSERT_FALSE(odd.ok()) << key;
    EXPECT_FALSE(odd.error().outcome_unknown);
  }
  EXPECT_EQ(requests_to(calendar("/calendars/primary/events")).size(), sent);
}

// Digits come in groups of three, and the shortest group that loses nothing is used: none for a
// whole second, .005 for 5 ms, .000007 for 7 µs and nine digits for 1 ns.
TEST_F(GoogleCalendarProvider, TimesAreWrittenInUtcWithTheFewestFractionDigits) {
  EXPECT_EQ(rfc3339_utc(utc(2025, 3, 1, 0, 0)), "2025-03-01T00:00:00+00:00");
  EXPECT_EQ(rfc3339_utc(utc(2025, 3, 1, 0, 0) + milliseconds(5)), "2025-03-01T00:00:00.005+00:00");
  EXPECT_EQ(rfc3339_utc(utc(2025, 3, 1, 0, 0) + microseconds(7)),
            "2025-03-01T00:00:00.000007+00:00");
  EXPECT_EQ(rfc3339_utc(utc(2025, 3, 1, 0, 0) + nanoseconds(1)),
            "2025-03-01T00:00:00.000000001+00:00");
}

}  // namespace
}  // namespace qm::connectors::google::google_calendar_test
