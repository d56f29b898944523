// The Google Calendar back end: the primary calendar's zone, its events,
// its busy times, and an insert under the caller's key.
#include "connectors_google/calendar.h"

#include <date/tz.h>

#include <algorithm>
#include <cstdio>

#include "connectors_google/connector.h"
#include "mail/calendar_time.h"

namespace qm::connectors::google {
namespace {

using mail::MailError;
using mail::MailResult;

// A reader's refusal: what it expected where.
struct Unreadable {
  // The refusal does not know its place in a list: read_events_page puts "items[3]: " in front
  // when the event at index 3 caused it.
  std::string what;
};

// The shortest of three, six or nine digits that loses nothing: 250,000,000 ns gives ".250", 1,000
// ns ".000001" and 1,500 ns ".000001500". Zero gives no point at all. The value must lie from zero
// up to below one second, which wall_text ensures.
std::string fraction(std::chrono::nanoseconds ns) {
  const long long n = ns.count();
  if (n == 0) return "";
  char buf[64];
  if (n % 1000000 == 0) {
    std::snprintf(buf, sizeof buf, ".%03lld", n / 1000000);
  } else if (n % 1000 == 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", n / 1000);
  } else {
    std::snprintf(buf, sizeof buf, ".%09lld", n);
  }
  return buf;
}

// "YYYY-MM-DDTHH:MM:SS[.f]" of a wall-clock time.
std::string wall_text(date::local_time<std::chrono::nanoseconds> t) {
  // Floor, not truncation, so a time before 1970 still leaves a time of day that is not negative:
  // one second before the epoch is 1969-12-31 with a clock of 23:59:59.
  const auto day = date::floor<date::days>(t);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<std::chrono::nanoseconds> clock{t - day};
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return buf + fraction(clock.subseconds());
}

// The sign is taken off before the division, so hours and minutes both come from a positive
// number: -12600 seconds gives "-03:30", and zero gives "+00:00".
std::string offset_text(std::chrono::seconds offset) {
  const long long total = offset.count();
  const long long magnitude = total < 0 ? -total : total;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", total < 0 ? '-' : '+', magnitude / 3600,
                (magnitude % 3600) / 60);
  return buf;
}

// A member of an object: none when missing; the refusal when of another
// type (null is none only where `nullable`).
Result<const Json*, Unreadable> typed(const Json& object, const char* key, Json::value_t type,
                                      bool nullable, const char* record) {
  // The result has three forms: a null pointer for an absent member, a refusal for a wrong type,
  // or a pointer to the value. Callers must therefore test ok() first and the pointer second.
  auto it = object.find(key);
  if (it == object.end()) return static_cast<const Json*>(nullptr);
  if (it->is_null() && nullable) return static_cast<const Json*>(nullptr);
  // The JSON library keeps integers without a sign as a type of their own, so a request for
  // number_integer has to accept both kinds.
  const bool matches =
      it->type() == type || (type == Json::value_t::number_integer && it->is_number_integer());
  if (!matches) {
    // `record` is named as the expected thing only when the wanted type is neither a string nor an
    // array.
    return Err(Unreadable{"invalid type: " + std::string(it->type_name()) + " for `" + key +
                          "`, expected " +
                          (type == Json::value_t::string  ? "a string"
                           : type == Json::value_t::array ? "a sequence"
                                                          : record)});
  }
  // The pointer leads into `object` and is good only while that JSON value lives unchanged, so the
  // readers copy out what they keep.
  return &*it;
}

// Reads exactly "YYYY-MM-DD": "2025-03-09" becomes 2025, 3 and 9. Signs, spaces and shorter forms
// give none.
std::optional<std::chrono::year_month_day> read_day(std::string_view text) {
  // The length is tested first, which keeps the fixed positions read here and in the loop below
  // inside the text.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int parts[3] = {0, 0, 0};
  const size_t starts[3] = {0, 5, 8};
  const size_t lengths[3] = {4, 2, 2};
  for (int p = 0; p < 3; ++p) {
    for (size_t i = 0; i < lengths[p]; ++i) {
      const char c = text[starts[p] + i];
      if (c < '0' || c > '9') return std::nullopt;
      parts[p] = parts[p] * 10 + (c - '0');
    }
  }
  // A date can have the right shape and still not exist: "2025-02-30" gets this far and is turned
  // away by ok().
  const std::chrono::year_month_day day{std::chrono::year(parts[0]),
                                        std::chrono::month(static_cast<unsigned>(parts[1])),
                                        std::chrono::day(static_cast<unsigned>(parts[2]))};
  // The years an instant can hold, as for the timed events.
  if (!day.ok() || parts[0] < 1700 || parts[0] > 2200) return std::nullopt;
  return day;
}

// Two kinds of bad input are kept apart. A member of the wrong JSON type is a refusal, which fails
// the whole page; a string that does not read as a time gives UnreadableTime, so one odd date does
// not cost the user the other events.
Result<mail::EventTime, Unreadable> read_event_time(const Json& value) {
  if (!value.is_object())
    return Err(Unreadable{"invalid type: " + std::string(value.type_name()) +
                          ", expected struct GEventTime"});
  auto date_time = typed(value, "dateTime", Json::value_t::string, true, "struct GEventTime");
  if (!date_time.ok()) return Err(std::move(date_time).error());
  auto day = typed(value, "date", Json::value_t::string, true, "struct GEventTime");
  if (!day.ok()) return Err(std::move(day).error());
  // A `dateTime` wins over a `date`, and one that does not parse is reported as unreadable without
  // falling back to the `date`.
  if (*date_time) {
    if (auto at = mail::parse_rfc3339((*date_time)->get_ref<const std::string&>()))
      return mail::EventTime(*at);
    return mail::EventTime(mail::UnreadableTime{});
  }
  // Only an all-day event gets here with a value: it becomes a plain calendar day, with no instant
  // or zone attached.
  if (*day) {
    if (auto d = read_day((*day)->get_ref<const std::string&>())) return mail::EventTime(*d);
  }
  return mail::EventTime(mail::UnreadableTime{});
}

// Gives a refusal, an empty optional for a cancelled event, or the event itself. read_events_page
// fails on the first, skips the second and keeps the third.
Result<std::optional<mail::CalendarEvent>, Unreadable> read_event(const Json& value) {
  if (!value.is_object())
    return Err(
        Unreadable{"invalid type: " + std::string(value.type_name()) + ", expected struct GEvent"});
  mail::CalendarEvent event;
  // Unlike the texts below, a null `id` is refused, while a missing one leaves the event's id at
  // its default.
  auto id = typed(value, "id", Json::value_t::string, false, "struct GEvent");
  if (!id.ok()) return Err(std::move(id).error());
  if (*id) event.id = (*id)->get<std::string>();
  std::optional<std::string> status;
  for (auto [key, target] :
       {std::pair<const char*, std::optional<std::string>*>{"summary", &event.summary},
        {"status", &status},
        {"location", &event.location}}) {
    auto text = typed(value, key, Json::value_t::string, true, "struct GEvent");
    if (!text.ok()) return Err(std::move(text).error());
    if (*text) *target = (*text)->get<std::string>();
  }
  for (auto [key, target] :
       {std::pair<const char*, mail::EventTime*>{"start", &event.start}, {"end", &event.end}}) {
    // A missing start or end keeps the default EventTime. A null one is present, so it goes to
    // read_event_time, which refuses it as not being an object.
    auto it = value.find(key);
    if (it == value.end()) continue;
    auto time = read_event_time(*it);
    if (!time.ok()) return Err(std::move(time).error());
    *target = std::move(*time);
  }
  // Tested after all members are read, so a cancelled event with a member of the wrong type still
  // fails the page.
  if (status && *status == "cancelled") return std::optional<mail::CalendarEvent>();
  return std::optional<mail::CalendarEvent>(std::move(event));
}

}  // namespace

// The UTC count is relabelled as local time without any shift, so wall_text prints the UTC clock
// and the fixed "+00:00" is true of it.
std::string rfc3339_utc(mail::Instant at) {
  return wall_text(date::local_time<std::chrono::nanoseconds>(at.time_since_epoch())) + "+00:00";
}

// All or nothing: one refused event fails the page rather than dropping out of the list unnoticed.
Result<EventsPage, std::string> read_events_page(const Json& reply) {
  if (!reply.is_object())
    return Err("invalid type: " + std::string(reply.type_name()) +
               ", expected struct EventsResponse");
  EventsPage page;
  // Missing `items` mean a page without events, but null `items` are refused; the page token may
  // be null, which counts as no further page.
  auto items = typed(reply, "items", Json::value_t::array, false, "struct EventsResponse");
  if (!items.ok()) return Err(std::move(items).error().what);
  auto token = typed(reply, "nextPageToken", Json::value_t::string, true, "struct EventsResponse");
  if (!token.ok()) return Err(std::move(token).error().what);
  if (*token) page.next_page_token = (*token)->get<std::string>();
  if (*items) {
    size_t index = 0;
    for (const Json& item : **items) {
      auto event = read_event(item);
      // The index counts cancelled events too, so it is the position in Google's reply and not in
      // page.events.
      if (!event.ok()) return Err("items[" + std::to_string(index) + "]: " + event.error().what);
      if (*event) page.events.push_back(std::move(**event));
      ++index;
    }
  }
  return page;
}

// Whatever is missing on the way down to `busy` is an error and never an empty list, because an
// empty list tells the caller that the whole range is free.
Result<std::vector<mail::BusyInterval>, std::string> free_busy_reply(const Json& reply) {
  const std::string none = "Google Calendar returned no busy times for the calendar";
  if (!reply.is_object()) return Err(none);
  auto calendars = reply.find("calendars");
  if (calendars == reply.end() || !calendars->is_object()) return Err(none);
  auto primary = calendars->find("primary");
  if (primary == calendars->end() || !primary->is_object()) return Err(none);
  // Looked at before `busy`, so a calendar that reports errors fails even if it also carries a
  // list. An empty `errors` array counts as no error.
  if (auto errors = primary->find("errors");
      errors != primary->end() && errors->is_array() && !errors->empty()) {
    std::string reasons;
    for (const Json& entry : *errors) {
      std::string reason = "unknown error";
      if (entry.is_object()) {
        auto r = entry.find("reason");
        if (r != entry.end() && r->is_string()) reason = r->get<std::string>();
      }
      // Each entry adds something, even without a readable reason: two entries may give "notFound,
      // unknown error".
      reasons += (reasons.empty() ? "" : ", ") + reason;
    }
    return Err("Google Calendar could not read the busy times: " + reasons);
  }
  auto busy = primary->find("busy");
  if (busy == primary->end() || !busy->is_array()) return Err(none);
  std::vector<mail::BusyInterval> out;
  for (const Json& entry : *busy) {
    std::optional<mail::Instant> start, end;
    if (entry.is_object()) {
      auto s = entry.find("start");
      auto e = entry.find("end");
      if (s != entry.end() && s->is_string())
        start = mail::parse_rfc3339(s->get_ref<const std::string&>());
      if (e != entry.end() && e->is_string())
        end = mail::parse_rfc3339(e->get_ref<const std::string&>());
    }
    // One bad entry fails the whole answer, since skipping it would show a busy time as free. An
    // interval whose end equals its start is accepted.
    if (!start || !end || *end < *start)
      return Err(std::string("Google Calendar returned a busy time that does not parse"));
    out.push_back({*start, *end});
  }
  return out;
}

// Builds the JSON of an insert without any network call, so create_event can still fail here
// knowing that nothing was sent.
Result<Json, std::string> google_event_body(const mail::NewEvent& event) {
  auto zone = mail::find_zone(event.time_zone);
  if (!zone.ok()) return Err(std::move(zone).error());
  auto in_zone = [&](mail::Instant at) -> Result<std::string, std::string> {
    // The date library reports trouble by throwing; the catch turns that into a sentence, so
    // callers only have a Result to handle.
    try {
      const date::zoned_time<std::chrono::nanoseconds> zoned(*zone, at);
      // The offset is the one in force at that very instant: 14:00 UTC on 15 January 2025 in
      // America/New_York gives "2025-01-15T09:00:00-05:00". An event that spans a clock change
      // thus gets different offsets for start and end.
      return wall_text(zoned.get_local_time()) + offset_text(zoned.get_info().offset);
    } catch (const std::exception&) {
      return Err(std::string("the event's time cannot be written in its zone"));
    }
  };
  auto start = in_zone(event.start);
  if (!start.ok()) return Err(std::move(start).error());
  auto end = in_zone(event.end);
  if (!end.ok()) return Err(std::move(end).error());
  Json body = {{"summary", event.summary},
               {"start", {{"dateTime", *start}, {"timeZone", event.time_zone}}},
               {"end", {{"dateTime", *end}, {"timeZone", event.time_zone}}}};
  // Absent texts are left out of the body altogether, not sent as null or empty.
  if (event.location) body["location"] = *event.location;
  if (event.description) body["description"] = *event.description;
  // A key sent as the id makes a repeated insert collide with the first instead of making a second
  // event; create_event relies on this. Without a key Google picks the id.
  if (!event.idempotency_key.empty()) body["id"] = event.idempotency_key;
  return body;
}

MailResult<std::string> GoogleConnector::time_zone(const mail::ConnectedAccount& account,
                                                   const CancellationToken& stop) {
  auto reply = get_json(account.email, calendar_base() + "/calendars/primary", {}, stop);
  if (!reply.ok()) return Err(mail_error(reply.error()));
  // The object test guards the lookup, and the line below repeats it first, so a reply of another
  // JSON type ends in the same failure as a missing zone.
  auto zone = reply->is_object() ? reply->find("timeZone") : reply->end();
  if (!reply->is_object() || zone == reply->end() || !zone->is_string())
    return Err(MailError::failure("Google Calendar returned no time zone for the calendar"));
  const std::string name = zone->get<std::string>();
  // The zone is looked up here so that an unknown one fails with advice to the user, before anyone
  // tries to show times in it. The name goes back exactly as Google wrote it.
  if (!mail::find_zone(name).ok()) {
    return Err(MailError::failure(
        "the calendar's time zone '" + name +
        "' is not one Quenmoor knows, so it cannot show its times; ask the user to choose a "
        "standard time zone in Google Calendar's settings"));
  }
  return name;
}

MailResult<mail::EventList> GoogleConnector::list_events(const mail::ConnectedAccount& account,
                                                         mail::Instant start, mail::Instant end,
                                                         uint32_t max_events,
                                                         const CancellationToken& stop) {
  // Google may answer fewer events a page than asked for; the pages are
  // followed until the limit is reached, a bounded number of them.
  constexpr int kMostPages = 10;
  mail::EventList list;
  std::optional<std::string> token;
  int pages = 0;
  for (; pages < kMostPages; ++pages) {
    // Built anew for each page with the same range and order, because a page token belongs to the
    // query that produced it. Google accepts ordering by start time only when recurring events are
    // expanded into single ones.
    QueryPairs pairs = {{"timeMin", rfc3339_utc(start)},
                        {"timeMax", rfc3339_utc(end)},
                        {"singleEvents", "true"},
                        {"orderBy", "startTime"},
                        {"maxResults", std::to_string(max_events)}};
    if (token) pairs.emplace_back("pageToken", *token);
    auto reply =
        get_json(account.email, calendar_base() + "/calendars/primary/events", pairs, stop);
    if (!reply.ok()) return Err(mail_error(reply.error()));
    auto page = read_events_page(*reply);
    if (!page.ok()) return Err(MailError::failure("invalid events response", {page.error()}));
    for (auto& event : page->events) list.events.push_back(std::move(event));
    token = page->next_page_token;
    // Leaving by this break keeps `pages` below kMostPages even on the tenth page, so the check
    // after the loop fires only when the loop ran out.
    if (!token || token->empty() || list.events.size() >= max_events) break;
  }
  // Pages that each name another without filling the list: a chain that
  // would not end, not a calendar of that many events.
  if (pages == kMostPages && token && !token->empty() && list.events.size() < max_events) {
    return Err(MailError::failure(
        "Google Calendar still named another page of events after " + std::to_string(kMostPages) +
        " pages (" + std::to_string(list.events.size()) +
        " events), so Quenmoor stopped asking and the events could not be listed; narrow the "
        "range or try again later"));
  }
  list.more = (token.has_value()) || list.events.size() > max_events;
  // Each page asks for the full limit, not for what remains, so the total can overshoot: pages of
  // 30 and 30 with a limit of 50 collect 60 and are cut here. `more` needs the uncut size, so it
  // is worked out first.
  if (list.events.size() > max_events) list.events.resize(max_events);
  return list;
}

MailResult<std::vector<mail::BusyInterval>> GoogleConnector::busy_times(
    const mail::ConnectedAccount& account, mail::Instant start, mail::Instant end,
    const CancellationToken& stop) {
  // The inner braces make `items` an array holding one object. The "primary" asked for here is the
  // member free_busy_reply looks up in the answer.
  const Json body = {{"timeMin", rfc3339_utc(start)},
                     {"timeMax", rfc3339_utc(end)},
                     {"items", Json::array({{{"id", "primary"}}})}};
  auto reply = post_json(account.email, calendar_base() + "/freeBusy", body, stop);
  if (!reply.ok()) return Err(mail_error(reply.error()));
  auto busy = free_busy_reply(*reply);
  if (!busy.ok()) return Err(MailError::failure(std::move(busy).error()));
  return std::move(*busy);
}

// Checks the key, builds the body, then inserts. If the insert's outcome is in doubt and there is
// a key, the event is read back by that key, and the result is its id or an unknown outcome.
MailResult<std::string> GoogleConnector::create_event(const mail::ConnectedAccount& account,
                                                      const mail::NewEvent& event,
                                                      const CancellationToken& stop) {
  // The key becomes the event's id and a path segment of the read-back:
  // only Google's id alphabet, so it can never reach another address.
  const std::string& key = event.idempotency_key;
  // An empty key passes: the event is then made without a chosen id.
  const bool shaped = key.empty() || (key.size() >= 5 && key.size() <= 1024 &&
                                      std::all_of(key.begin(), key.end(), [](char c) {
                                        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'v');
                                      }));
  if (!shaped)
    return Err(MailError::failure("the event's key is not one Google Calendar takes as an id"));
  auto body = google_event_body(event);
  if (!body.ok()) return Err(MailError::failure(std::move(body).error()));
  const std::string events = calendar_base() + "/calendars/primary/events";
  auto made = post_json_once(account.email, events, *body, stop);
  if (made.result.ok()) {
    auto id = made.result->is_object() ? made.result->find("id") : made.result->end();
    if (made.result->is_object() && id != made.result->end() && id->is_string())
      return id->get<std::string>();
    // Google accepted the insert, so the event exists although its id cannot be read. An error
    // here would invite the caller to create it a second time.
    return std::string("unknown");
  }
  const GoogleError& failure = made.result.error();
  // 409 is Google's answer when the id is already taken, for instance by an earlier attempt with
  // the same key, so it leads to the read-back whatever `delivery` says.
  const bool exists = made.status == 409;
  // Nothing to read back in these cases: either the request never left, or there is no key to look
  // the event up by.
  if ((made.delivery == Delivery::not_sent && !exists) || event.idempotency_key.empty())
    return Err(mail_error(failure));
  // The insert may have happened, or an event has this id already: it
  // counts as made only when it is there and not cancelled.
  const std::string unknown =
      "Google Calendar may have created the event although it did not confirm it; check the "
      "calendar before creating it again";
  // After a cancellation no further request is made, but the insert may already have gone through,
  // so the answer is an unknown outcome and not a plain failure.
  if (stop.cancelled()) return Err(MailError::unknown_outcome(unknown, {failure.text()}));
  auto back = get_json(account.email, events + "/" + event.idempotency_key, {}, stop);
  if (back.ok() && back->is_object()) {
    // A deleted event can still be fetched by its id with the status "cancelled", so finding it is
    // not enough to call the insert a success.
    auto status = back->find("status");
    const bool cancelled = status != back->end() && status->is_string() &&
                           status->get_ref<const std::string&>() == "cancelled";
    auto id = back->find("id");
    if (!cancelled && id != back->end() && id->is_string() &&
        id->get_ref<const std::string&>() == event.idempotency_key)
      return event.idempotency_key;
  }
  // The insert's own failure comes first, then the read-back's if that failed too. A read-back
  // that worked but showed a cancelled event or another id adds no cause.
  std::vector<std::string> causes = {failure.text()};
  if (!back.ok()) causes.push_back("the event could not be read back: " + back.error().text());
  return Err(MailError::unknown_outcome(unknown, std::move(causes)));
}

}  // namespace qm::connectors::google
