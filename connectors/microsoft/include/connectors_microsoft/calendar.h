// The Outlook calendar's records as read from Microsoft Graph's JSON, the
// reading of Graph's wall-clock times in their Windows zones, and the
// conversions into the neutral calendar records: events, busy intervals
// from a schedule or from a calendar view, and the bodies of a new event
// and of a schedule request.
//
// The readers are strict: a listed member of another JSON type than its
// own makes the whole reply unreadable, with a sentence saying where.
// Times that cannot be read are not errors: they are absent, or their item
// is left out. Pure functions over the system's zone database; any thread;
// none throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <date/date.h>

#include "base/json.h"
#include "base/result.h"
#include "connectors_microsoft/graph.h"
#include "connectors_microsoft/windows_zones.h"
#include "mail/records.h"

namespace qm::connectors::microsoft {

// The tenant under which the identity platform places personal accounts.
inline constexpr std::string_view kPersonalTenant = "9188040d-6c67-4c5b-b112-36a304b66dad";
// The personal road's pages: 100 events each, at most 20 requests.
inline constexpr uint32_t kBusyPageSize = 100;
inline constexpr int kBusyMostPages = 20;

inline constexpr const char* kCalendarViewSelect =
    "id,subject,location,start,end,isAllDay,isCancelled,showAs";

struct GraphTime {
  std::optional<std::string> date_time;  // "2025-03-01T09:00:00.0000000", no offset
  std::optional<std::string> time_zone;  // a Windows name, or an IANA one
  bool operator==(const GraphTime&) const = default;
};

struct GraphEvent {
  std::string id;
  std::optional<std::string> subject;
  bool is_all_day = false;
  bool is_cancelled = false;
  std::optional<std::string> show_as;
  bool has_location = false;
  std::optional<std::string> location;  // its displayName
  GraphTime start;
  GraphTime end;
  bool operator==(const GraphEvent&) const = default;
};

struct ViewResponse {
  std::vector<GraphEvent> value;
  std::optional<std::string> next_link;  // `@odata.nextLink`
};

struct ScheduleItem {
  std::optional<std::string> status;
  GraphTime start;
  GraphTime end;
};

// A calendar-view page, or what made it unreadable.
Result<ViewResponse, std::string> read_view_response(const Json& reply);
// A schedule's `scheduleItems`, or what made them unreadable.
Result<std::vector<ScheduleItem>, std::string> read_schedule_items(const Json& items);

// "YYYY-MM-DDTHH:MM:SS", then optionally "." and one or more digits (past
// the ninth ignored), nothing else: a wall-clock time.
std::optional<date::local_time<std::chrono::nanoseconds>> read_graph_wall_time(
    std::string_view text);
// The instant of a wall-clock time in a zone: the earlier of two, none
// when the zone skips it.
std::optional<mail::Instant> instant_in_zone(date::local_time<std::chrono::nanoseconds> wall,
                                             const IanaZone& zone);

// The instant Graph's time names: read in the zone its `timeZone` names
// when the table or the database knows it, else in `fallback`.
std::optional<mail::Instant> parse_graph_time(const GraphTime& time, const IanaZone& fallback);
// An event's start and end: an all-day event's dates, any other's
// instants (each UnreadableTime when it cannot be read).
std::pair<mail::EventTime, mail::EventTime> event_times(const GraphEvent& event,
                                                        const IanaZone& zone);
mail::CalendarEvent calendar_event_from_graph(const GraphEvent& event, const IanaZone& zone);

// startDateTime, endDateTime, $select, $orderby and $top, in that order.
QueryPairs calendar_view_query(mail::Instant start, mail::Instant end, uint32_t top);
// "2025-03-01T09:00:00Z": UTC, whole seconds.
std::string utc_query_time(mail::Instant at);

// {dateTime, timeZone}: the wall clock in the zone's Windows name, or the
// time in UTC under "UTC" for a zone without one (or one not known here).
Json graph_time_in_zone(mail::Instant at, std::string_view zone_name);
// The Windows name Graph is given for the zone at `at`: its own, or one
// with the same clock (windows_name_for_clock); none when the time goes
// out in UTC.
std::optional<std::string> graph_zone_name(std::string_view zone_name, mail::Instant at);
// Whether a new event's start and end both go out in a Windows name.
bool event_keeps_its_zone(const mail::NewEvent& event);
// {dateTime, timeZone: "UTC"}.
Json graph_time_utc(mail::Instant at);
// subject, start, end, and location, body and transactionId when given.
Json new_event_body(const mail::NewEvent& event);
// schedules (the address), startTime, endTime.
Json schedule_request_body(std::string_view email, mail::Instant start, mail::Instant end);

// The busy intervals of the first schedule of a getSchedule reply, or the
// sentence of what was wrong (with the reader's account as a cause).
Result<std::vector<mail::BusyInterval>, MicrosoftError> schedule_reply_busy(const Json& reply);
// The items that are not free and whose times read, start before end.
std::vector<mail::BusyInterval> schedule_busy_times(const std::vector<ScheduleItem>& items);
// A calendar-view event as busy time in the mailbox's zone; none for a
// cancelled or free one, unreadable times, or an empty span.
std::optional<mail::BusyInterval> schedule_item_busy(const GraphEvent& event, const IanaZone& zone);
std::vector<mail::BusyInterval> view_busy_times(const std::vector<GraphEvent>& events,
                                                const IanaZone& zone);

// Whether the tenant after the account id's last point is the personal
// accounts' (ASCII case ignored).
bool is_personal_account(std::string_view account_id);

}  // namespace qm::connectors::microsoft
