/*
 * Checks how schedules turn into concrete UTC instants in a local zone, and how those instants are
 * judged as missed, due on time or due late. Tables of cases feed literal UTC texts and small
 * schedule builders into the calls, and the results are turned back into text so that a failure
 * reads plainly. The slot tests pass Berlin explicitly and don't depend on the computer's zone.
 * The later tests build on the earlier ones: single slots first, then windows of slots, then the
 * decision over a window, then a simulated run of checks. The last test changes the process's TZ
 * variable and has to put it back.
 */
#include "store/schedule.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "base/log.h"

#include "base/strict_json.h"
#include "store/due_slots.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::store::schedule_test {
namespace {

const date::time_zone& berlin() { return *date::locate_zone("Europe/Berlin"); }
// A text that doesn't parse marks the test as failed but still gives an instant, the epoch,
// because gtest's fatal ASSERT macros can't be used in a function that returns a value.
Instant utc(const char* text) {
  auto t = parse_rfc3339(text);
  EXPECT_TRUE(t) << text;
  return t.value_or(Instant{});
}
std::string show(std::optional<Instant> t) { return t ? format_rfc3339_z(*t) : "none"; }
// Dereferences without a check, so callers must pass a real time of day, with hours to 23 and
// minutes to 59.
ClockTime clock(uint32_t h, uint32_t m) { return *ClockTime::make(h, m); }

// The minute is taken as given. `hourly(60)` can therefore be built, and it is `validate` that
// turns it down.
Schedule hourly(uint32_t minute) { return Schedule{Hourly{minute}}; }
Schedule daily(uint32_t h, uint32_t m) { return Schedule{Daily{clock(h, m)}}; }
Schedule monthly(uint32_t day) { return Schedule{Monthly{day, clock(8, 0)}}; }

TEST(Schedule, NextSlotInBerlinLocalTime) {
  struct Case {
    // Printed on failure, since the rows of a table share one expectation.
    const char* name;
    Schedule schedule;
    // Exclusive: a slot exactly at this instant is not the answer, the one after it is.
    const char* after;
    const char* expected;  // "none" when no slot
  };
  // The days are neither sorted nor unique. The three weekly cases below go Sunday, Monday,
  // Sunday, so the second `mon` must not produce a slot of its own.
  const Weekly sun_mon_mon{{Weekday::sun, Weekday::mon, Weekday::mon}, clock(18, 5)};
  // Berlin is one hour ahead of UTC in winter and two in summer, so daily 09:00 is 07:00Z in June,
  // while monthly 08:00 is 07:00Z in February and 06:00Z in April. A local time skipped by the
  // spring change moves to the first instant after the gap, 03:00 local or 01:00Z. In autumn 02:30
  // happens twice, at 00:30Z and 01:30Z: a daily schedule takes only the first, an hourly one
  // takes both.
  const Case cases[] = {
      {"exactly at a slot gives the next one", daily(9, 0), "2025-06-02T07:00:00Z",
       "2025-06-03T07:00:00Z"},
      {"hourly 0 just after 10:00", hourly(0), "2025-06-02T08:00:01Z", "2025-06-02T09:00:00Z"},
      {"hourly 59 just after 10:00", hourly(59), "2025-06-02T08:00:01Z", "2025-06-02T08:59:00Z"},
      // 2025-03-30: clocks go from 02:00 to 03:00.
      {"daily 02:30 in the gap runs at 03:00", daily(2, 30), "2025-03-29T12:00:00Z",
       "2025-03-30T01:00:00Z"},
      {"hourly :30 before the gap", hourly(30), "2025-03-29T23:45:00Z", "2025-03-30T00:30:00Z"},
      {"hourly :30 in the gap runs at 03:00", hourly(30), "2025-03-30T00:30:00Z",
       "2025-03-30T01:00:00Z"},
      {"hourly :30 after the gap", hourly(30), "2025-03-30T01:00:00Z", "2025-03-30T01:30:00Z"},
      // 2025-10-26: clocks go back from 03:00 to 02:00.
      {"daily 02:30 takes the first of the two", daily(2, 30), "2025-10-25T12:00:00Z",
       "2025-10-26T00:30:00Z"},
      {"daily between the two goes to the next day", daily(2, 30), "2025-10-26T00:45:00Z",
       "2025-10-27T01:30:00Z"},
      {"hourly first 02:30", hourly(30), "2025-10-26T00:00:00Z", "2025-10-26T00:30:00Z"},
      {"hourly second 02:30", hourly(30), "2025-10-26T00:30:00Z", "2025-10-26T01:30:00Z"},
      {"hourly between the two", hourly(30), "2025-10-26T00:45:00Z", "2025-10-26T01:30:00Z"},
      {"hourly after the second", hourly(30), "2025-10-26T01:30:00Z", "2025-10-26T02:30:00Z"},
      {"monthly 31 in April", monthly(31), "2025-04-01T00:00:00Z", "2025-04-30T06:00:00Z"},
      {"monthly 31 in May", monthly(31), "2025-04-30T06:00:00Z", "2025-05-31T06:00:00Z"},
      {"monthly 31 in June", monthly(31), "2025-05-31T06:00:00Z", "2025-06-30T06:00:00Z"},
      {"monthly 31 in a leap February", monthly(31), "2024-02-01T00:00:00Z",
       "2024-02-29T07:00:00Z"},
      {"monthly 29 in a common February", monthly(29), "2025-02-01T00:00:00Z",
       "2025-02-28T07:00:00Z"},
      {"monthly 30 in February", monthly(30), "2025-02-01T00:00:00Z", "2025-02-28T07:00:00Z"},
      {"weekly Sunday first", Schedule{sun_mon_mon}, "2025-06-07T12:00:00Z",
       "2025-06-08T16:05:00Z"},
      {"weekly then Monday", Schedule{sun_mon_mon}, "2025-06-08T16:05:00Z", "2025-06-09T16:05:00Z"},
      {"weekly then Sunday again", Schedule{sun_mon_mon}, "2025-06-09T16:05:00Z",
       "2025-06-15T16:05:00Z"},
      {"weekdays skip the weekend", Schedule{Weekdays{clock(9, 0)}}, "2025-06-06T08:00:00Z",
       "2025-06-09T07:00:00Z"},
      {"monthly day 0 never runs", monthly(0), "2025-06-01T00:00:00Z", "none"},
      {"weekly without days never runs", Schedule{Weekly{{}, clock(9, 0)}}, "2025-06-01T00:00:00Z",
       "none"},
  };
  for (const auto& c : cases) {
    // The expected text is compared as a string, so a schedule without any next slot is simply
    // "none".
    EXPECT_EQ(show(c.schedule.next_after(utc(c.after), berlin())), c.expected) << c.name;
  }
}

TEST(Schedule, SlotsBetweenKeepTheLatestUnderTheCap) {
  // The slots after `from` run from 01:00Z to 05:00Z the next day, 23 on the first day and 6 on
  // the second. The cap of 25 cuts off the four oldest, which leaves 05:00Z at the front.
  auto slots = slots_between(hourly(0), utc("2025-06-01T00:00:00Z"), utc("2025-06-02T05:00:00Z"),
                             25, berlin());
  ASSERT_EQ(slots.size(), 25u);  // 29 in the window
  EXPECT_EQ(format_rfc3339_z(slots.front()), "2025-06-01T05:00:00Z");
  EXPECT_EQ(format_rfc3339_z(slots.back()), "2025-06-02T05:00:00Z");  // at `until`: included
  // A slot at `from` is not in the window; one at `until` is.
  slots = slots_between(daily(9, 0), utc("2025-06-01T07:00:00Z"), utc("2025-06-02T07:00:00Z"), 25,
                        berlin());
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(format_rfc3339_z(slots[0]), "2025-06-02T07:00:00Z");
  // The window ends one second before the slot at 07:00Z, and the slot at its start is left out,
  // so nothing remains.
  const auto none = slots_between(daily(9, 0), utc("2025-06-01T07:00:00Z"),
                                  utc("2025-06-02T06:59:59Z"), 25, berlin());
  EXPECT_TRUE(none.empty());
}

TEST(Schedule, ValidatesAndFallsOnItsDays) {
  // `validate` gives no value for a good schedule and otherwise the message as text.
  EXPECT_EQ(hourly(59).validate(), std::nullopt);
  EXPECT_EQ(hourly(60).validate(), "Choose a minute from 0 to 59");
  EXPECT_EQ((Schedule{Weekly{{}, clock(9, 0)}}.validate()), "Choose at least one day of the week");
  EXPECT_EQ(monthly(0).validate(), "Choose a day of the month from 1 to 31");
  EXPECT_EQ(monthly(32).validate(), "Choose a day of the month from 1 to 31");
  EXPECT_EQ(monthly(31).validate(), std::nullopt);
  EXPECT_EQ(daily(0, 0).validate(), std::nullopt);

  using namespace date;
  struct Case {
    Schedule schedule;
    local_days day;
    bool runs;
  };
  // A monthly day past the end of the month falls on that month's last day: 31 means 28 February
  // in 2025, but in 2024 the 28th is no match because the 29th exists. Day 30 is not moved in
  // March, so 31 March doesn't match it. An hourly schedule has no day of its own and matches a
  // Saturday too.
  const Case cases[] = {
      {monthly(31), local_days{2025_y / January / 31}, true},
      {monthly(31), local_days{2025_y / February / 28}, true},
      {monthly(31), local_days{2024_y / February / 28}, false},
      {monthly(31), local_days{2024_y / February / 29}, true},
      {monthly(31), local_days{2025_y / March / 31}, true},
      {monthly(31), local_days{2025_y / April / 30}, true},
      {monthly(30), local_days{2025_y / February / 28}, true},
      {monthly(30), local_days{2025_y / March / 30}, true},
      {monthly(30), local_days{2025_y / March / 31}, false},
      {Schedule{Weekdays{clock(9, 0)}}, local_days{2025_y / June / 6}, true},   // Friday
      {Schedule{Weekdays{clock(9, 0)}}, local_days{2025_y / June / 7}, false},  // Saturday
      {Schedule{Weekly{{Weekday::mon, Weekday::mon}, clock(9, 0)}}, local_days{2025_y / June / 9},
       true},
      {Schedule{Weekly{{Weekday::mon}, clock(9, 0)}}, local_days{2025_y / June / 10}, false},
      {hourly(5), local_days{2025_y / June / 7}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.schedule.falls_on(c.day), c.runs) << schedule_json(c.schedule);
}

// Dereferences the parse result, so the text must be valid JSON. The cases below are about valid
// JSON with the wrong content.
Json json(const char* text) { return *parse_strict_json(text); }

TEST(Schedule, JsonForms) {
  // The whole text is compared, so the order of the keys and the two-digit padding of times are
  // fixed here as well as the values.
  EXPECT_EQ(schedule_json(hourly(15)), R"({"kind":"hourly","minute":15})");
  EXPECT_EQ(schedule_json(daily(7, 30)), R"({"kind":"daily","time":"07:30"})");
  EXPECT_EQ(schedule_json(Schedule{Weekdays{clock(9, 0)}}),
            R"({"kind":"weekdays","time":"09:00"})");
  EXPECT_EQ(schedule_json(Schedule{Weekly{{Weekday::mon, Weekday::thu}, clock(18, 5)}}),
            R"({"kind":"weekly","days":["Mon","Thu"],"time":"18:05"})");
  EXPECT_EQ(schedule_json(Schedule{Monthly{31, clock(8, 0)}}),
            R"({"kind":"monthly","day":31,"time":"08:00"})");
  EXPECT_EQ(optional_schedule_json(std::nullopt), "null");

  struct Case {
    const char* text;
    std::optional<Schedule> expected;
    const char* error;  // when expected is none
  };
  // Reading is looser than writing. Unknown keys are ignored, keys may come in any order, and
  // `007:05` and `+7:+5` both read as 07:05, yet `9:0` with its one-character minute is refused.
  // Weekday names are accepted short or long in any letter case, and a repeated day is kept as
  // given, but a trailing space is an error. A refused time is quoted in the message with its
  // quotes, backslashes and line breaks escaped.
  const Case cases[] = {
      {R"({"time":"7:05","extra":true,"kind":"daily"})", daily(7, 5), ""},
      {R"({"kind":"daily","time":"007:05"})", daily(7, 5), ""},
      {R"({"kind":"daily","time":"+7:+5"})", daily(7, 5), ""},
      {R"({"kind":"weekly","days":["mon","Monday","TUESDAY"],"time":"00:00"})",
       Schedule{Weekly{{Weekday::mon, Weekday::mon, Weekday::tue}, clock(0, 0)}}, ""},
      {R"({"kind":"daily"})", std::nullopt, "missing field `time`"},
      {R"({"time":"09:00"})", std::nullopt, "missing field `kind`"},
      {R"({"kind":"hourly"})", std::nullopt, "missing field `minute`"},
      {R"({"kind":"weekly","time":"09:00"})", std::nullopt, "missing field `days`"},
      {R"({"kind":"monthly","time":"09:00"})", std::nullopt, "missing field `day`"},
      {R"({"kind":"daily","time":"9:0"})", std::nullopt, R"(not a time of day: "9:0")"},
      {R"({"kind":"daily","time":"07:05:00"})", std::nullopt, R"(not a time of day: "07:05:00")"},
      {R"({"kind":"daily","time":"24:00"})", std::nullopt, R"(not a time of day: "24:00")"},
      {R"({"kind":"daily","time":"12:60"})", std::nullopt, R"(not a time of day: "12:60")"},
      {R"({"kind":"daily","time":"a\"b\\c\n"})", std::nullopt, R"(not a time of day: "a\"b\\c\n")"},
      {R"({"kind":"weekly","days":["Funday"],"time":"09:00"})", std::nullopt,
       "short or long weekday names expected"},
      {R"({"kind":"weekly","days":["Monday "],"time":"09:00"})", std::nullopt,
       "short or long weekday names expected"},
      {R"({"kind":"yearly"})", std::nullopt,
       "unknown variant `yearly`, expected one of `hourly`, `daily`, `weekdays`, `weekly`, "
       "`monthly`"},
  };
  for (const auto& c : cases) {
    auto r = read_schedule(json(c.text));
    if (c.expected) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.expected) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
  // 4294967296 is one more than 32 unsigned bits can hold, and it must be refused, not wrapped
  // round to minute 0. A whole number written as 1.0 is refused too, and so is a number given as a
  // string.
  for (const char* bad :
       {R"({"kind":"hourly","minute":-1})", R"({"kind":"hourly","minute":4294967296})",
        R"({"kind":"hourly","minute":1.0})", R"({"kind":"monthly","day":"1","time":"08:00"})",
        R"("daily")", R"({"kind":"daily","time":900})"}) {
    EXPECT_FALSE(read_schedule(json(bad)).ok()) << bad;
  }
  // Null is a successful read that holds no schedule. Success and presence are therefore checked
  // separately.
  auto none = read_optional_schedule(json("null"));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
}

TEST(CatchUpAndLimits, JsonForms) {
  EXPECT_EQ(catch_up_json(CatchUp{}), R"({"mode":"once","stale_after_hours":null})");
  EXPECT_EQ(catch_up_json(CatchUp{CatchUpMode::skip, 6}),
            R"({"mode":"skip","stale_after_hours":6})");
  EXPECT_EQ(run_limits_json(RunLimits{}), R"({"max_steps":40,"max_minutes":30})");
  struct Case {
    const char* text;
    std::optional<CatchUp> expected;
    // A null pointer here means that the read must fail but the wording is left open. An empty
    // string stands in rows that are expected to succeed.
    const char* error;
  };
  // Absent and null `stale_after_hours` mean the same, but 0 is kept as a value of its own, and
  // the mode is matched by exact letter case.
  const Case cases[] = {
      {R"({"mode":"skip"})", CatchUp{CatchUpMode::skip, std::nullopt}, ""},
      {"{}", CatchUp{}, ""},
      // A list is no form of these settings: a damaged cell, not a task.
      {R"(["skip",3])", std::nullopt, "invalid type: an array, expected struct CatchUp"},
      {"[]", std::nullopt, "invalid type: an array, expected struct CatchUp"},
      {R"({"stale_after_hours":0,"other":1})", CatchUp{CatchUpMode::once, 0}, ""},
      {R"({"stale_after_hours":null})", CatchUp{}, ""},
      {R"({"mode":"Once"})", std::nullopt, "unknown variant `Once`, expected `once` or `skip`"},
      {R"("once")", std::nullopt, "invalid type: a string, expected struct CatchUp"},
      {R"({"stale_after_hours":-1})", std::nullopt, nullptr},
      {R"({"stale_after_hours":1.5})", std::nullopt, nullptr},
      {R"({"stale_after_hours":4294967296})", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    auto r = read_catch_up(json(c.text));
    if (c.expected) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.expected) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      if (c.error) {
        EXPECT_EQ(r.error(), c.error);
      }
    }
  }
  // Each absent field takes its own default: giving only `max_minutes` leaves the steps at 40.
  EXPECT_EQ(*read_run_limits(json("{}")), (RunLimits{40, 30}));
  EXPECT_EQ(*read_run_limits(json(R"({"max_minutes":5,"x":[]})")), (RunLimits{40, 5}));
  EXPECT_EQ(read_run_limits(json("[7]")).error(),
            "invalid type: an array, expected struct RunLimits");
  EXPECT_FALSE(read_run_limits(json("[]")).ok());
  EXPECT_FALSE(read_run_limits(json(R"({"max_steps":-1})")).ok());
  EXPECT_FALSE(read_run_limits(json("null")).ok());
}

TEST(CatchUpAndLimits, StaleLimitsAndHourTexts) {
  using std::chrono::hours;
  using std::chrono::seconds;
  const Schedule d = daily(9, 0);
  // A limit of 0 hours is raised to 1 when it is used, although reading and writing keep the 0.
  EXPECT_EQ(CatchUp({CatchUpMode::once, 0}).stale_limit(&d), hours(1));
  EXPECT_EQ(CatchUp({CatchUpMode::once, 48}).stale_limit(&d), hours(48));
  EXPECT_EQ(CatchUp{}.stale_limit(nullptr), hours(12));
  // Without an explicit limit the schedule decides. Hourly gets 1 hour, and the other kinds get
  // 12, even a weekly or monthly one whose slots lie much further apart.
  const std::pair<Schedule, hours> derived[] = {
      {hourly(0), hours(1)},
      {daily(9, 0), hours(12)},
      {Schedule{Weekdays{clock(9, 0)}}, hours(12)},
      {Schedule{Weekly{{Weekday::mon, Weekday::wed, Weekday::fri}, clock(9, 0)}}, hours(12)},
      {Schedule{Weekly{{Weekday::mon}, clock(9, 0)}}, hours(12)},
      {monthly(1), hours(12)},
  };
  for (const auto& [s, limit] : derived)
    EXPECT_EQ(CatchUp{}.stale_limit(&s), limit) << schedule_json(s);
  // Part hours are cut off towards zero: 7199 seconds is one second short of two hours and gives
  // 1, and 3600.5 seconds below zero gives -1. Only exactly 1 takes the singular.
  EXPECT_EQ(format_hours(seconds(7199)), "1 hour");
  EXPECT_EQ(format_hours(seconds(3600)), "1 hour");
  EXPECT_EQ(format_hours(seconds(7200)), "2 hours");
  EXPECT_EQ(format_hours(seconds(3599)), "0 hours");
  EXPECT_EQ(format_hours(hours(12)), "12 hours");
  EXPECT_EQ(format_hours(std::chrono::milliseconds(-3600500)), "-1 hours");
}

TEST(DueSlots, DecidesWhatWasMissedAndWhatIsDue) {
  using M = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::optional<Schedule> schedule;
    CatchUp catch_up;
    const char* active_since;
    const char* last_slot;  // "" when none
    const char* now;
    // Picks the reason for a missed slot. A slot before this instant was missed because the
    // program wasn't open, a later one because the computer was asleep.
    const char* started_at;
    M missed;
    const char* due;  // "" when nothing; else time and origin
  };
  const CatchUp once{};
  const CatchUp skip{CatchUpMode::skip, std::nullopt};
  // Set to 0, which acts as 1 hour. In its case below the 07:00Z slot is 2 hours old at 09:00Z, so
  // it is reported as missed instead of caught up.
  const CatchUp one_hour{CatchUpMode::once, 0};
  const char* since = "2025-06-01T00:00:00Z";
  const char* yesterday = "2025-06-09T07:00:00Z";  // daily 09:00 local is 07:00Z
  // Up to and including 120 seconds late a slot still counts as on time, even if the program
  // started after it or the task doesn't catch up. From 121 seconds on, the catch-up mode and the
  // stale limit decide. Only the newest slot can become due: in the hourly case the one at 04:00Z
  // is 20 minutes old and runs, while the four before it are listed as missed.
  const Case cases[] = {
      {"no schedule", std::nullopt, once, since, "", "2025-06-10T07:05:00Z", since, {}, ""},
      {"90 seconds late is on time",
       daily(9, 0),
       once,
       since,
       yesterday,
       "2025-06-10T07:01:30Z",
       "2025-06-10T07:01:20Z",
       {},
       "2025-06-10T07:00:00Z schedule"},
      {"late once catches up",
       daily(9, 0),
       once,
       since,
       yesterday,
       "2025-06-10T07:05:00Z",
       "2025-06-10T07:01:20Z",
       {},
       "2025-06-10T07:00:00Z catch_up"},
      {"late skip before start",
       daily(9, 0),
       skip,
       since,
       yesterday,
       "2025-06-10T07:05:00Z",
       "2025-06-10T07:01:20Z",
       {{"2025-06-10T07:00:00Z", "Quenmoor wasn't open, and this task doesn't catch up"}},
       ""},
      {"asleep too long",
       daily(9, 0),
       once,
       since,
       yesterday,
       "2025-06-10T19:30:00Z",
       "2025-06-09T12:00:00Z",
       {{"2025-06-10T07:00:00Z",
         "The computer was asleep, and it was more than 12 hours late to catch up"}},
       ""},
      {"hourly after sleep",
       hourly(0),
       once,
       since,
       "2025-06-09T23:00:00Z",
       "2025-06-10T04:20:00Z",
       "2025-06-09T12:00:00Z",
       {{"2025-06-10T00:00:00Z", "The computer was asleep"},
        {"2025-06-10T01:00:00Z", "The computer was asleep"},
        {"2025-06-10T02:00:00Z", "The computer was asleep"},
        {"2025-06-10T03:00:00Z", "The computer was asleep"}},
       "2025-06-10T04:00:00Z catch_up"},
      {"stale after 0 hours means 1",
       daily(9, 0),
       one_hour,
       since,
       yesterday,
       "2025-06-10T09:00:00Z",
       "2025-06-10T08:00:00Z",
       {{"2025-06-10T07:00:00Z",
         "Quenmoor wasn't open, and it was more than 1 hour late to catch up"}},
       ""},
      {"created after the slot",
       daily(9, 0),
       once,
       "2025-06-10T08:00:00Z",
       "",
       "2025-06-10T08:05:00Z",
       since,
       {},
       ""},
      {"a slot already answered",
       daily(9, 0),
       once,
       since,
       "2025-06-10T07:00:00Z",
       "2025-06-10T07:01:00Z",
       since,
       {},
       ""},
      {"a slot exactly now",
       daily(9, 0),
       once,
       since,
       yesterday,
       "2025-06-10T07:00:00Z",
       since,
       {},
       "2025-06-10T07:00:00Z schedule"},
      {"exactly 120 seconds late",
       daily(9, 0),
       skip,
       since,
       yesterday,
       "2025-06-10T07:02:00Z",
       since,
       {},
       "2025-06-10T07:00:00Z schedule"},
      {"121 seconds late",
       daily(9, 0),
       once,
       since,
       yesterday,
       "2025-06-10T07:02:01Z",
       since,
       {},
       "2025-06-10T07:00:00Z catch_up"},
  };
  for (const auto& c : cases) {
    std::optional<Instant> last;
    // An empty text leaves `last` without a value, which is a task that has not answered any slot
    // yet.
    if (*c.last_slot) last = utc(c.last_slot);
    const DueSlots d = due_slots(c.schedule, c.catch_up, utc(c.active_since), last, utc(c.now),
                                 utc(c.started_at), berlin());
    M missed;
    for (const auto& [t, why] : d.missed) missed.emplace_back(format_rfc3339_z(t), why);
    // Order counts in this comparison: missed slots are expected oldest first.
    EXPECT_EQ(missed, c.missed) << c.name;
    std::string due;
    if (d.due)
      due = format_rfc3339_z(d.due->first) + " " + std::string(run_origin_text(d.due->second));
    EXPECT_EQ(due, c.due) << c.name;
  }
}

TEST(DueSlots, LooksBackSevenDaysAndAtMost25Slots) {
  // Not looked at for ten days: only the last week counts, and of it the latest 25 slots.
  const DueSlots d =
      due_slots(hourly(0), CatchUp{}, utc("2025-05-01T00:00:00Z"), utc("2025-05-31T10:00:00Z"),
                utc("2025-06-10T10:30:00Z"), utc("2025-06-10T10:29:00Z"), berlin());
  // The 25 hourly slots kept run from 10:00Z on 9 June to 10:00Z on 10 June. The newest becomes
  // due, which leaves 24 missed.
  ASSERT_EQ(d.missed.size(), 24u);
  EXPECT_EQ(format_rfc3339_z(d.missed.front().first), "2025-06-09T10:00:00Z");
  EXPECT_EQ(d.missed.front().second, "Quenmoor wasn't open");
  ASSERT_TRUE(d.due);
  EXPECT_EQ(format_rfc3339_z(d.due->first), "2025-06-10T10:00:00Z");
  // The newest slot is 30 minutes old, past the 120 seconds for on time but within the 1 hour an
  // hourly schedule may be late.
  EXPECT_EQ(d.due->second, RunOrigin::catch_up);
}

// The scheduler's checks every half minute through a day of each clock
// change, each answered slot becoming the last one: every slot runs once, on
// time, and none is invented or lost.
TEST(DueSlots, EveryCheckAcrossTheBerlinClockChangesRunsEachSlotOnce) {
  struct Case {
    const char* name;
    Schedule schedule;
    const char* from;
    const char* until;
    std::vector<std::string> runs;
  };
  // On the spring night the hourly runs at 01:00Z and 01:30Z are only half an hour apart, because
  // the skipped 02:30 moves to 03:00 and 03:30 is a slot as usual. The daily 02:30 returns to its
  // own time the next day, 00:30Z in summer time and 01:30Z in winter time.
  const Case cases[] = {
      {"hourly :30, clocks forward",
       hourly(30),
       "2025-03-29T22:00:00Z",
       "2025-03-30T03:00:00Z",
       {"2025-03-29T22:30:00Z", "2025-03-29T23:30:00Z", "2025-03-30T00:30:00Z",
        "2025-03-30T01:00:00Z", "2025-03-30T01:30:00Z", "2025-03-30T02:30:00Z"}},
      {"daily 02:30, clocks forward",
       daily(2, 30),
       "2025-03-29T12:00:00Z",
       "2025-03-31T12:00:00Z",
       {"2025-03-30T01:00:00Z", "2025-03-31T00:30:00Z"}},
      {"hourly :30, clocks back",
       hourly(30),
       "2025-10-25T22:00:00Z",
       "2025-10-26T03:00:00Z",
       {"2025-10-25T22:30:00Z", "2025-10-25T23:30:00Z", "2025-10-26T00:30:00Z",
        "2025-10-26T01:30:00Z", "2025-10-26T02:30:00Z"}},
      {"daily 02:30, clocks back",
       daily(2, 30),
       "2025-10-25T12:00:00Z",
       "2025-10-27T12:00:00Z",
       {"2025-10-26T00:30:00Z", "2025-10-27T01:30:00Z"}},
  };
  for (const auto& c : cases) {
    const Instant from = utc(c.from);
    std::optional<Instant> last;
    std::vector<std::string> runs;
    // Both ends are checked. The 30-second step is well inside the 120 seconds allowed for on
    // time, and the slots used here fall exactly on a step.
    for (Instant now = from; now <= utc(c.until); now += std::chrono::seconds(30)) {
      const DueSlots d =
          due_slots(c.schedule, CatchUp{}, from, last, now, from - std::chrono::hours(1), berlin());
      EXPECT_TRUE(d.missed.empty()) << c.name << " at " << format_rfc3339_z(now);
      // Most checks find nothing due, and `last` must then stay as it is.
      if (!d.due) continue;
      EXPECT_EQ(d.due->second, RunOrigin::schedule) << c.name;
      runs.push_back(format_rfc3339_z(d.due->first));
      // Carries the answer into the next check. Without it the slot just run would be due again 30
      // seconds later and would be recorded twice.
      last = d.due->first;
    }
    EXPECT_EQ(runs, c.runs) << c.name;
  }
}

// TZ decides the zone as it does for the rest of the desktop; one that names
// no known zone falls back to the computer's, and says so once.
TEST(LocalZone, FollowsTz) {
  const char* before = std::getenv("TZ");
  // Copied into a string because the pointer from `getenv` may no longer be valid once the
  // variable is changed below.
  const std::optional<std::string> saved =
      before ? std::optional<std::string>(before) : std::nullopt;
  ::unsetenv("TZ");
  // Taken while TZ is unset, so this is the computer's own zone, the one the fallback rows are
  // compared with.
  const std::string computer = local_zone().name();
  std::vector<std::string> told;
  // The sink writes into `told` by reference, so it has to be removed before `told` goes out of
  // scope. It keeps the first field of each matching warning, which the counts at the end compare
  // with the refused TZ value.
  const int sink = log::add_sink(log::Level::warn, [&told](const log::Record& r) {
    if (r.target == "tolvane_store::schedule")
      told.push_back(r.fields.at(0).value.get<std::string>());
  });
  // Used in two rows, so the second lookup of the same bad name must fall back again without a
  // second warning.
  const std::string unknown = "Nowhere/Zone" + std::to_string(::getpid());
  struct Row {
    // Besides plain names this covers a leading colon, which is dropped, and paths below the
    // zoneinfo directory, which are resolved to the zone name. A path whose dots lead out of that
    // directory is refused, and so is `CET-1CEST`, a POSIX rule and not a zone name.
    std::string tz;
    std::string zone;  // empty: the computer's
  };
  for (const auto& row :
       std::vector<Row>{{"Europe/Berlin", "Europe/Berlin"},
                        {":America/New_York", "America/New_York"},
                        {"/usr/share/zoneinfo/Asia/Tokyo", "Asia/Tokyo"},
                        {"/usr/share/zoneinfo/./Asia/../Asia/Tokyo", "Asia/Tokyo"},
                        {"/usr/share/zoneinfo/../../../etc/passwd", ""},
                        {"/etc/passwd", ""},
                        {"CET-1CEST", ""},
                        {unknown, ""},
                        {unknown, ""},
                        {"", ""}}) {
    SCOPED_TRACE(row.tz);
    ::setenv("TZ", row.tz.c_str(), 1);
    // The zone is asked for anew in each row, so a result remembered from an earlier TZ would fail
    // here.
    EXPECT_EQ(local_zone().name(), row.zone.empty() ? computer : row.zone);
  }
  log::remove_sink(sink);
  // TZ belongs to the whole process, so later tests would see the last row's value. A variable
  // that was unset before is unset again, not left empty.
  if (saved)
    ::setenv("TZ", saved->c_str(), 1);
  else
    ::unsetenv("TZ");
  // Counts by name, since other refused values may have been told as well.
  EXPECT_EQ(std::count(told.begin(), told.end(), unknown), 1);
  EXPECT_EQ(std::count(told.begin(), told.end(), "CET-1CEST"), 1);
}

}  // namespace
}  // namespace qm::store::schedule_test
