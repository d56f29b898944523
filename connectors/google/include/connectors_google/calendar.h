// Google Calendar's replies and request bodies for the calendar back end:
// an events page read strictly (a member of the wrong type makes the page
// unreadable), one event turned into the neutral record, the free/busy
// reply, and the body of an insert. Times are read and written through the
// system's time-zone database. Pure functions, any thread; none throws.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "mail/records.h"

namespace qm::connectors::google {

// "2025-03-01T00:00:00+00:00"; a fraction only when the instant is not a
// whole second, in the fewest of 3, 6 or 9 digits that show it.
std::string rfc3339_utc(mail::Instant at);

struct EventsPage {
  std::vector<mail::CalendarEvent> events;  // cancelled ones left out
  std::optional<std::string> next_page_token;
};
// An events list reply, or the reader's account of what was wrong.
Result<EventsPage, std::string> read_events_page(const Json& reply);

// The free/busy reply's busy times of the primary calendar, or the
// sentence of what was wrong.
Result<std::vector<mail::BusyInterval>, std::string> free_busy_reply(const Json& reply);

// The insert's body: summary, start and end in the event's zone with that
// zone's name, location and description when given, and the caller's key
// as the event's id. Fails with a sentence when the zone is unknown.
Result<Json, std::string> google_event_body(const mail::NewEvent& event);

}  // namespace qm::connectors::google
