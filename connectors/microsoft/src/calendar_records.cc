// Graph's calendar records read strictly, its wall-clock times read in
// their zones, and the conversions into the neutral records.
#include <date/tz.h>

#include <cstdio>

#include "base/ascii.h"
#include "base/unicode.h"
#include "connectors_microsoft/calendar.h"

namespace qm::connectors::microsoft {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using Wall = date::local_time<nanoseconds>;

// Both years are themselves accepted. The margin inside the nanosecond range leaves room to add
// the time of day and subtract a zone's offset without overflow.
constexpr int kEarliestYear = 1700;
constexpr int kLatestYear = 2200;

// How a listed member may be given: which type, and whether null stands
// for absent.
enum class MemberType { text_or_null, text, boolean, object, array };

const char* expected_name(MemberType kind) {
  switch (kind) {
    case MemberType::text_or_null:
    case MemberType::text:
      return "a string";
    case MemberType::boolean:
      return "a boolean";
    case MemberType::object:
      return "an object";
    case MemberType::array:
      return "a sequence";
  }
  return "a value";
}

// The member, none when missing (or null where null is allowed), or the
// refusal of its type.
Result<const Json*, std::string> member(const Json& object, const char* key, MemberType kind) {
  // The pointer returned points into the object, so it is good only while that object lives
  // unchanged. Null for any kind but text_or_null falls through to the type check and is refused,
  // whereas a missing member is accepted for every kind.
  auto it = object.find(key);
  if (it == object.end()) return static_cast<const Json*>(nullptr);
  if (it->is_null() && kind == MemberType::text_or_null) return static_cast<const Json*>(nullptr);
  const bool fits = (kind == MemberType::text_or_null || kind == MemberType::text) ? it->is_string()
                    : kind == MemberType::boolean ? it->is_boolean()
                    : kind == MemberType::object  ? it->is_object()
                                                  : it->is_array();
  if (!fits) {
    return Err("invalid type: " + describe_json_value(*it) + " for `" + key + "`, expected " +
               expected_name(kind));
  }
  return &*it;
}

Result<std::optional<std::string>, std::string> text_member(
    const Json& object, const char* key, MemberType kind = MemberType::text_or_null) {
  auto found = member(object, key, kind);
  if (!found.ok()) return Err(std::move(found).error());
  // The Result is known to be good here, so this tests the pointer inside it: null means absent,
  // not failed.
  if (!*found) return std::optional<std::string>();
  return std::optional<std::string>((*found)->get<std::string>());
}

// A missing object is no error: it gives a GraphTime with neither text nor zone, which
// parse_graph_time later turns into none. A wrong type inside the object is refused, with the key
// and a point put before the message.
Result<GraphTime, std::string> read_time(const Json& object, const char* key) {
  GraphTime time;
  auto found = member(object, key, MemberType::object);
  if (!found.ok()) return Err(std::move(found).error());
  if (!*found) return time;
  auto date_time = text_member(**found, "dateTime");
  if (!date_time.ok()) return Err(std::string(key) + "." + date_time.error());
  auto zone = text_member(**found, "timeZone");
  if (!zone.ok()) return Err(std::string(key) + "." + zone.error());
  time.date_time = std::move(*date_time);
  time.time_zone = std::move(*zone);
  return time;
}

// The first member of a wrong type refuses the whole event, while missing members leave the
// defaults of GraphEvent in place. Members not asked for here are ignored, so new ones in Graph's
// replies do no harm.
Result<GraphEvent, std::string> read_event(const Json& value) {
  if (!value.is_object())
    return Err("invalid type: " + describe_json_value(value) + ", expected struct GraphEvent");
  GraphEvent event;
  // Unlike the other texts, a null id is refused; a missing one leaves event.id as it was.
  auto id = text_member(value, "id", MemberType::text);
  if (!id.ok()) return Err(std::move(id).error());
  if (*id) event.id = std::move(**id);
  auto subject = text_member(value, "subject");
  if (!subject.ok()) return Err(std::move(subject).error());
  event.subject = std::move(*subject);
  for (auto [key, target] : {std::pair<const char*, bool*>{"isAllDay", &event.is_all_day},
                             {"isCancelled", &event.is_cancelled}}) {
    auto flag = member(value, key, MemberType::boolean);
    if (!flag.ok()) return Err(std::move(flag).error());
    if (*flag) *target = (*flag)->get<bool>();
  }
  auto show_as = text_member(value, "showAs");
  if (!show_as.ok()) return Err(std::move(show_as).error());
  event.show_as = std::move(*show_as);
  auto location = member(value, "location", MemberType::object);
  if (!location.ok()) return Err(std::move(location).error());
  if (*location) {
    // Set for any location object, even one without a displayName, so that case stays distinct
    // from no location at all.
    event.has_location = true;
    auto name = text_member(**location, "displayName");
    if (!name.ok()) return Err("location." + name.error());
    event.location = std::move(*name);
  }
  auto start = read_time(value, "start");
  if (!start.ok()) return Err(std::move(start).error());
  event.start = std::move(*start);
  auto end = read_time(value, "end");
  if (!end.ok()) return Err(std::move(end).error());
  event.end = std::move(*end);
  return event;
}

// Takes exactly n ASCII digits, with no sign or blank, and none when the text is too short. There
// is no overflow check: callers ask for two or four digits, which an int holds easily.
std::optional<int> digits(std::string_view text, size_t at, size_t n) {
  if (at + n > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::string two(unsigned n) {
  char buf[8];
  // The remainder keeps the text to two digits whatever number comes in.
  std::snprintf(buf, sizeof buf, "%02u", n % 100);
  return buf;
}

// "YYYY-MM-DDTHH:MM:SS" of a wall-clock time, whole seconds.
std::string wall_text(date::local_seconds t) {
  // Flooring goes toward the past, so the time of day stays positive before the epoch too: minus
  // one second becomes the previous day at 23:59:59, where rounding toward zero would give the
  // wrong day.
  const auto day = date::floor<date::days>(t);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<seconds> clock{t - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%s-%sT%s:%s:%s", static_cast<int>(ymd.year()),
                two(static_cast<unsigned>(ymd.month())).c_str(),
                two(static_cast<unsigned>(ymd.day())).c_str(),
                two(static_cast<unsigned>(clock.hours().count())).c_str(),
                two(static_cast<unsigned>(clock.minutes().count())).c_str(),
                two(static_cast<unsigned>(clock.seconds().count())).c_str());
  return buf;
}

const IanaZone& utc_zone() {
  // Looked up once and kept for the life of the process. If the database has no such zone, the
  // null pointer makes instant_in_zone answer none instead of crashing.
  static const IanaZone zone = find_iana_zone("Etc/UTC").value_or(IanaZone{"Etc/UTC", nullptr});
  return zone;
}

// A span of two dates, midnight to midnight in the mailbox's zone.
std::optional<mail::BusyInterval> day_span(std::chrono::year_month_day from,
                                           std::chrono::year_month_day to, const IanaZone& zone) {
  // The end date is not part of the span: the 3rd to the 4th covers the 3rd alone, and equal dates
  // give none. Each midnight is resolved with its own offset, so a day on which the clocks change
  // comes out as 23 or 25 hours, not a fixed 24.
  if (!from.ok() || !to.ok()) return std::nullopt;
  auto start = instant_in_zone(Wall(std::chrono::sys_days(from).time_since_epoch()), zone);
  auto end = instant_in_zone(Wall(std::chrono::sys_days(to).time_since_epoch()), zone);
  if (!start || !end || !(*start < *end)) return std::nullopt;
  return mail::BusyInterval{*start, *end};
}

}  // namespace

// One bad event refuses the whole page, and the error gives its place counted from zero, as in
// "value[2]: ". A reply without `value` is read as a page with no events.
Result<ViewResponse, std::string> read_view_response(const Json& reply) {
  if (!reply.is_object())
    return Err("invalid type: " + describe_json_value(reply) + ", expected struct ViewResponse");
  ViewResponse view;
  auto value = member(reply, "value", MemberType::array);
  if (!value.ok()) return Err(std::move(value).error());
  auto link = text_member(reply, "@odata.nextLink");
  if (!link.ok()) return Err(std::move(link).error());
  view.next_link = std::move(*link);
  if (*value) {
    size_t index = 0;
    for (const Json& item : **value) {
      auto event = read_event(item);
      if (!event.ok()) return Err("value[" + std::to_string(index) + "]: " + event.error());
      view.value.push_back(std::move(*event));
      ++index;
    }
  }
  return view;
}

// As strict as the page reader: the first bad item refuses the list, so a caller never gets part
// of a schedule as if it were all of it.
Result<std::vector<ScheduleItem>, std::string> read_schedule_items(const Json& items) {
  if (!items.is_array())
    return Err("invalid type: " + describe_json_value(items) + ", expected a sequence");
  std::vector<ScheduleItem> out;
  size_t index = 0;
  for (const Json& value : items) {
    const std::string where = "scheduleItems[" + std::to_string(index++) + "]: ";
    if (!value.is_object())
      return Err(where + "invalid type: " + describe_json_value(value) +
                 ", expected struct ScheduleItem");
    ScheduleItem item;
    auto status = text_member(value, "status");
    if (!status.ok()) return Err(where + status.error());
    item.status = std::move(*status);
    auto start = read_time(value, "start");
    if (!start.ok()) return Err(where + start.error());
    auto end = read_time(value, "end");
    if (!end.ok()) return Err(where + end.error());
    item.start = std::move(*start);
    item.end = std::move(*end);
    out.push_back(std::move(item));
  }
  return out;
}

// Accepts "YYYY-MM-DDTHH:MM:SS" with an optional point and fraction, and nothing after that: a
// trailing "Z" or offset is refused, since the zone travels in its own member. The caller trims
// white space first.
std::optional<Wall> read_graph_wall_time(std::string_view text) {
  // The 19 characters up to the seconds must be there before the separators below are indexed.
  if (text.size() < 19) return std::nullopt;
  auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  const date::year_month_day ymd{date::year(*year), date::month(static_cast<unsigned>(*month)),
                                 date::day(static_cast<unsigned>(*day))};
  // Days that do not exist, such as 30 February, must be refused before the date is converted to a
  // day count. Hour 24 and second 60 are refused as well.
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  // Instants are counted in nanoseconds, which reach from 1677 to 2262.
  if (*year < kEarliestYear || *year > kLatestYear) return std::nullopt;
  long long fraction = 0;
  if (text.size() > 19) {
    // After the seconds there may only be a point, and at least one digit must follow it.
    if (text[19] != '.' || text.size() == 20) return std::nullopt;
    size_t taken = 0;
    for (size_t i = 20; i < text.size(); ++i) {
      const char c = text[i];
      if (c < '0' || c > '9') return std::nullopt;
      // Digits past the ninth are still checked but add nothing, so a longer fraction is cut off,
      // not rounded, and cannot overflow.
      if (taken < 9) {
        fraction = fraction * 10 + (c - '0');
        ++taken;
      }
    }
    // Scales a short fraction to nanoseconds: ".5" gives 5 and eight more zeros, 500000000, which
    // is half a second.
    for (; taken < 9; ++taken) fraction *= 10;
  }
  return Wall(date::local_days(ymd).time_since_epoch()) + std::chrono::hours(*hour) +
         std::chrono::minutes(*minute) + seconds(*second) + nanoseconds(fraction);
}

std::optional<mail::Instant> instant_in_zone(Wall wall, const IanaZone& zone) {
  // Gives none for a null zone, for a wall time the clocks skip when they go forward, and when the
  // zone library throws, so callers have one failure to handle.
  if (!zone.zone) return std::nullopt;
  try {
    // The offset is looked up by whole second but subtracted from the full wall time, so the
    // fraction survives: 09:30:00.5 at one hour ahead of UTC becomes 08:30:00.5.
    const auto info = zone.zone->get_info(date::floor<seconds>(wall));
    if (info.result == date::local_info::nonexistent) return std::nullopt;
    // Of a doubled time, the first reading is the one before the clocks
    // went back: the earlier instant.
    return mail::Instant(wall.time_since_epoch() - info.first.offset);
  } catch (...) {
    return std::nullopt;
  }
}

namespace {

// The zone of the name the last lookup on this thread was for: a page's
// times nearly all name one zone, and the table and the database are
// looked through once for it, not once a time.
const IanaZone* zone_of_name(const std::string& name) {
  // Being per thread, the pair needs no lock. The pointer handed out stays good only until this
  // thread asks for another name, so use it at once and do not store it.
  thread_local std::optional<std::string> last_name;
  thread_local std::optional<IanaZone> last_zone;
  // A name that was not found is remembered too: last_name is set while last_zone is empty, and
  // the same unknown name is not searched for again.
  if (!last_name || *last_name != name) {
    last_zone = zone_from_windows_name(name);
    last_name = name;
  }
  return last_zone ? &*last_zone : nullptr;
}

}  // namespace

std::optional<mail::Instant> parse_graph_time(const GraphTime& time, const IanaZone& fallback) {
  // The fallback serves a time that names no zone and also one whose name is unknown; the name
  // alone never makes a time unreadable.
  const IanaZone* named = time.time_zone ? zone_of_name(*time.time_zone) : nullptr;
  if (!time.date_time) return std::nullopt;
  auto wall = read_graph_wall_time(unicode::trim_white_space(*time.date_time));
  if (!wall) return std::nullopt;
  return instant_in_zone(*wall, named ? *named : fallback);
}

// Start and end are read independently, so one may be unreadable while the other is good. The
// event's is_all_day decides for both whether a readable time becomes a date or an instant.
std::pair<mail::EventTime, mail::EventTime> event_times(const GraphEvent& event,
                                                        const IanaZone& zone) {
  auto one = [&](const GraphTime& time) -> mail::EventTime {
    // An all-day time keeps its written date and ignores both zones. Converted instead, midnight
    // UTC would fall on the day before in a mailbox five hours behind.
    if (event.is_all_day) {
      if (!time.date_time) return mail::UnreadableTime{};
      auto wall = read_graph_wall_time(unicode::trim_white_space(*time.date_time));
      if (!wall) return mail::UnreadableTime{};
      // The day count merely changes from one calendar type to another here; no zone is applied.
      return std::chrono::year_month_day(
          std::chrono::sys_days(date::floor<date::days>(*wall).time_since_epoch()));
    }
    if (auto at = parse_graph_time(time, zone)) return *at;
    return mail::UnreadableTime{};
  };
  return {one(event.start), one(event.end)};
}

// The cancelled flag and show_as are not carried over, so a caller that needs them must look at
// the GraphEvent before converting.
mail::CalendarEvent calendar_event_from_graph(const GraphEvent& event, const IanaZone& zone) {
  mail::CalendarEvent out;
  out.id = event.id;
  out.summary = event.subject;
  out.location = event.location;
  auto [start, end] = event_times(event, zone);
  out.start = start;
  out.end = end;
  return out;
}

std::string utc_query_time(mail::Instant at) {
  // The instant is already UTC and is only relabelled as local so that wall_text can print it.
  // Fractions are dropped: 10:00:00.9 becomes "10:00:00Z".
  return wall_text(date::local_seconds(date::floor<seconds>(at).time_since_epoch())) + "Z";
}

QueryPairs calendar_view_query(mail::Instant start, mail::Instant end, uint32_t top) {
  return {{"startDateTime", utc_query_time(start)},
          {"endDateTime", utc_query_time(end)},
          {"$select", kCalendarViewSelect},
          {"$orderby", "start/dateTime"},
          {"$top", std::to_string(top)}};
}

// The text has no "Z", because Graph takes the zone from timeZone.
Json graph_time_utc(mail::Instant at) {
  return Json{
      {"dateTime", wall_text(date::local_seconds(date::floor<seconds>(at).time_since_epoch()))},
      {"timeZone", "UTC"}};
}

// The answer depends on the instant as well as the zone, since clocks are compared only around
// `at`: the same zone may have a name at one time and none at another.
std::optional<std::string> graph_zone_name(std::string_view zone_name, mail::Instant at) {
  auto zone = find_iana_zone(zone_name);
  if (!zone) return std::nullopt;
  // A zone without a Windows name of its own goes by one whose clock is
  // the same, so Outlook shows the event at the wall time the user asked.
  return windows_name_for_clock(*zone, date::floor<seconds>(at));
}

// Both ends are tested because each looks up its name at its own instant. False means
// graph_time_in_zone would write at least one of them in UTC.
bool event_keeps_its_zone(const mail::NewEvent& event) {
  return graph_zone_name(event.time_zone, event.start) &&
         graph_zone_name(event.time_zone, event.end);
}

// Each fallback to UTC still names the same instant, to the second; only the zone attached to it
// is different.
Json graph_time_in_zone(mail::Instant at, std::string_view zone_name) {
  auto zone = find_iana_zone(zone_name);
  if (!zone) return graph_time_utc(at);
  auto windows = graph_zone_name(zone_name, at);
  if (!windows) return graph_time_utc(at);
  try {
    // The wall time comes from the zone asked for, even when the Windows name belongs to another
    // row, which is right because their clocks agree around this instant. For a zone two hours
    // ahead, 08:00 UTC is written as 10:00.
    const date::zoned_time<seconds> zoned(zone->zone, date::floor<seconds>(at));
    return Json{{"dateTime", wall_text(zoned.get_local_time())}, {"timeZone", *windows}};
  } catch (...) {
    return graph_time_utc(at);
  }
}

Json new_event_body(const mail::NewEvent& event) {
  Json body{{"subject", event.summary},
            {"start", graph_time_in_zone(event.start, event.time_zone)},
            {"end", graph_time_in_zone(event.end, event.time_zone)}};
  // Members without a value are left out of the body rather than sent as null or empty.
  if (event.location) body["location"] = Json{{"displayName", *event.location}};
  if (event.description)
    body["body"] = Json{{"contentType", "text"}, {"content", *event.description}};
  // Graph uses transactionId to recognise a repeated create request, so a retry has to carry the
  // same key to avoid a second event.
  if (!event.idempotency_key.empty()) body["transactionId"] = event.idempotency_key;
  return body;
}

Json schedule_request_body(std::string_view email, mail::Instant start, mail::Instant end) {
  // Exactly one mailbox is asked for, which is why schedule_reply_busy reads only the first entry
  // of the reply.
  return Json{{"schedules", Json::array({std::string(email)})},
              {"startTime", graph_time_utc(start)},
              {"endTime", graph_time_utc(end)}};
}

Result<std::vector<mail::BusyInterval>, MicrosoftError> schedule_reply_busy(const Json& reply) {
  const MicrosoftError none("Microsoft Graph returned no schedule");
  if (!reply.is_object()) return Err(none);
  auto value = reply.find("value");
  if (value == reply.end() || !value->is_array() || value->empty()) return Err(none);
  const Json& first = value->front();
  if (first.is_object()) {
    // The entry's own error is looked at before its items, so the user gets Graph's reason rather
    // than a complaint about the reply's form. A null error counts as none.
    auto error = first.find("error");
    if (error != first.end() && !error->is_null()) {
      std::string message = "unknown error";
      if (error->is_object()) {
        auto text = error->find("message");
        if (text != error->end() && text->is_string()) message = text->get<std::string>();
      }
      return Err(MicrosoftError("Microsoft Graph could not read the schedule: " + message));
    }
  }
  const MicrosoftError invalid("invalid schedule response");
  if (!first.is_object())
    return Err(MicrosoftError(invalid.message, "invalid type: " + describe_json_value(first) +
                                                   ", expected struct Schedule"));
  auto items = first.find("scheduleItems");
  // A missing list is refused, not taken as empty, because an empty one would pass for a calendar
  // with nothing in it.
  if (items == first.end())
    return Err(MicrosoftError(invalid.message, "missing field `scheduleItems`"));
  auto read = read_schedule_items(*items);
  if (!read.ok()) return Err(MicrosoftError(invalid.message, read.error()));
  return schedule_busy_times(*read);
}

// Anything not marked "free" is busy, an item without a status included. Items with an unreadable
// time, or an end not after the start, are skipped. The rest keep their order, and overlapping
// ones are not merged.
std::vector<mail::BusyInterval> schedule_busy_times(const std::vector<ScheduleItem>& items) {
  std::vector<mail::BusyInterval> out;
  for (const auto& item : items) {
    if (item.status && ascii_iequals(*item.status, "free")) continue;
    auto start = parse_graph_time(item.start, utc_zone());
    auto end = parse_graph_time(item.end, utc_zone());
    if (!start || !end || !(*start < *end)) continue;
    out.push_back({*start, *end});
  }
  return out;
}

// Applies the same rule as schedule_busy_times to a calendar event: only "free" or a cancellation
// clears it, and a missing show_as leaves it busy.
std::optional<mail::BusyInterval> schedule_item_busy(const GraphEvent& event,
                                                     const IanaZone& zone) {
  if (event.is_cancelled) return std::nullopt;
  if (event.show_as && ascii_iequals(*event.show_as, "free")) return std::nullopt;
  auto [start, end] = event_times(event, zone);
  // The type of the start picks the path: an instant needs an instant as its end, later than
  // itself, and a date needs a date. An unreadable time on either side gives none.
  if (auto* from = std::get_if<mail::Instant>(&start)) {
    auto* to = std::get_if<mail::Instant>(&end);
    if (!to || !(*from < *to)) return std::nullopt;
    return mail::BusyInterval{*from, *to};
  }
  auto* from = std::get_if<std::chrono::year_month_day>(&start);
  auto* to = std::get_if<std::chrono::year_month_day>(&end);
  if (!from || !to) return std::nullopt;
  return day_span(*from, *to, zone);
}

// Events that take no time are dropped and the others keep their order; overlaps remain as
// separate intervals.
std::vector<mail::BusyInterval> view_busy_times(const std::vector<GraphEvent>& events,
                                                const IanaZone& zone) {
  std::vector<mail::BusyInterval> out;
  for (const auto& event : events) {
    if (auto busy = schedule_item_busy(event, zone)) out.push_back(*busy);
  }
  return out;
}

bool is_personal_account(std::string_view account_id) {
  // The tenant id is what follows the last point, as account_key joins it. An id without a point
  // has no tenant and is not personal.
  const size_t point = account_id.rfind('.');
  if (point == std::string_view::npos) return false;
  const std::string_view tenant = account_id.substr(point + 1);
  return tenant.size() == kPersonalTenant.size() && ascii_iequals(tenant, kPersonalTenant);
}

}  // namespace qm::connectors::microsoft
