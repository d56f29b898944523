// The Outlook calendar back end: the mailbox's zone (asked once per
// account), one calendar-view page of events, busy times from the schedule
// or from the calendar view, and a new event.
#include "connectors_microsoft/calendar.h"
#include "connectors_microsoft/connector.h"
#include "connectors_microsoft/state.h"

namespace qm::connectors::microsoft {
namespace {

using mail::MailError;
using mail::MailResult;

MailError unknown_zone(const std::string& name) {
  return MailError::failure("the mailbox's time zone '" + name +
                            "' is not one Quenmoor knows, so it cannot show its times; ask the "
                            "user to choose a standard time zone in Outlook's settings");
}

// The zone a mailbox setting names.
MailResult<IanaZone> mailbox_time_zone(const Json& reply) {
  // For a reply that is not an object, end() is only a filler; the test below checks is_object
  // first and never looks at it.
  auto zone = reply.is_object() ? reply.find("timeZone") : reply.end();
  if (!reply.is_object() || zone == reply.end() || !zone->is_string() ||
      zone->get_ref<const std::string&>().empty())
    return Err(MailError::failure("Microsoft Graph returned no time zone for the mailbox"));
  const std::string& name = zone->get_ref<const std::string&>();
  // The setting is looked up as a Windows zone name. A name without a match is an error, as
  // guessing a zone would shift each time shown.
  auto found = zone_from_windows_name(name);
  if (!found) return Err(unknown_zone(name));
  return std::move(*found);
}

// Turns both kinds of failure, a refused request and a page of the wrong shape, into one mail
// error for list_events and busy_times.
MailResult<ViewResponse> view_page(const Result<Json, MicrosoftError>& reply) {
  if (!reply.ok()) return Err(mail_error(reply.error()));
  auto view = read_view_response(*reply);
  if (!view.ok()) return Err(MailError::failure("invalid calendar view response", {view.error()}));
  return std::move(*view);
}

}  // namespace

MailResult<std::string> MicrosoftConnector::time_zone(const mail::ConnectedAccount& account,
                                                      const CancellationToken& stop) {
  // Checked before the cache is read, so an account this connector does
  // not serve learns nothing from another's entry.
  auto id = connected_account(account);
  if (!id.ok()) return Err(mail_error(id.error()));
  // Lowered so that spellings of the account id that differ only in case share one entry.
  const std::string key = lower_key(account.account_id);
  {
    // The lock covers the lookup alone and is released before the request, so a slow reply does
    // not block other accounts. Two callers that both miss may both ask Graph; each stores its
    // answer and the later one stays.
    std::lock_guard lock(zone_mutex_);
    if (auto it = zone_cache_.find(key); it != zone_cache_.end()) return it->second;
  }
  auto reply =
      graph_.get_json(*id, "/me/mailboxSettings", {{"$select", "timeZone"}}, std::nullopt, stop);
  if (!reply.ok()) return Err(mail_error(reply.error()));
  auto zone = mailbox_time_zone(*reply);
  if (!zone.ok()) return Err(std::move(zone).error());
  std::lock_guard lock(zone_mutex_);
  // Reached only on success, so a failed lookup is asked again next time. What is kept is the name
  // of the zone found, not Outlook's Windows name, and a change in Outlook goes unseen while the
  // entry stays.
  zone_cache_[key] = zone->name;
  return zone->name;
}

namespace {

// The mailbox's zone as a zone, and the Windows name of its preference.
struct MailboxZone {
  // Used on this side to interpret and convert the times in Graph's replies.
  IanaZone zone;
  // Goes into the Prefer header, which expects names such as "W. Europe Standard Time" rather than
  // "Europe/Berlin".
  std::string prefer;
};

MailResult<MailboxZone> mailbox_zone(MicrosoftConnector& connector,
                                     const mail::ConnectedAccount& account,
                                     const CancellationToken& stop) {
  auto name = connector.time_zone(account, stop);
  if (!name.ok()) return Err(std::move(name).error());
  auto zone = find_iana_zone(*name);
  if (!zone) return Err(unknown_zone(*name));
  // A zone without a Windows name makes Graph write its times in UTC, while `zone` stays the
  // mailbox's own.
  std::string prefer = windows_name_of_zone(*zone).value_or("UTC");
  return MailboxZone{std::move(*zone), std::move(prefer)};
}

}  // namespace

MailResult<mail::EventList> MicrosoftConnector::list_events(const mail::ConnectedAccount& account,
                                                            mail::Instant start, mail::Instant end,
                                                            uint32_t max_events,
                                                            const CancellationToken& stop) {
  // Comes first because the request below needs the zone's Windows name and the conversion of each
  // event needs the zone itself.
  auto zone = mailbox_zone(*this, account, stop);
  if (!zone.ok()) return Err(std::move(zone).error());
  auto id = connected_account(account);
  if (!id.ok()) return Err(mail_error(id.error()));
  auto view = view_page(graph_.get_json(
      *id, "/me/calendarView", calendar_view_query(start, end, max_events), zone->prefer, stop));
  if (!view.ok()) return Err(std::move(view).error());
  mail::EventList list;
  for (const auto& event : view->value) {
    // Dropped after Graph has cut the page, so the list can be shorter than max_events, or even
    // empty, while `more` is true.
    if (event.is_cancelled) continue;
    list.events.push_back(calendar_event_from_graph(event, zone->zone));
  }
  // One page only: a next link says there is more, and is not followed.
  list.more = view->next_link.has_value();
  return list;
}

// Work accounts ask the schedule service with one POST; personal accounts read calendar pages and
// compute the result here. Both give the same kind of intervals.
MailResult<std::vector<mail::BusyInterval>> MicrosoftConnector::busy_times(
    const mail::ConnectedAccount& account, mail::Instant start, mail::Instant end,
    const CancellationToken& stop) {
  auto id = connected_account(account);
  if (!id.ok()) return Err(mail_error(id.error()));
  if (!is_personal_account(*id)) {
    // The times are requested in UTC, so this branch needs no mailbox zone and saves that lookup.
    auto reply = graph_.post_json(*id, "/me/calendar/getSchedule",
                                  schedule_request_body(account.email, start, end),
                                  std::string("UTC"), stop);
    if (!reply.ok()) return Err(mail_error(reply.error()));
    // A reply that arrived with a success status can still fail here, when no busy times can be
    // read from it.
    auto busy = schedule_reply_busy(*reply);
    if (!busy.ok()) return Err(mail_error(busy.error()));
    return std::move(*busy);
  }
  // Personal accounts have no schedule service: their busy time is worked
  // out from the calendar view, within a fixed number of pages.
  auto zone = mailbox_zone(*this, account, stop);
  if (!zone.ok()) return Err(std::move(zone).error());
  std::vector<GraphEvent> events;
  std::optional<std::string> next;
  // Counts the pages asked for, starting with the one about to be fetched.
  for (int requests = 1;; ++requests) {
    // The next link is a complete address that already carries the query, so only the first page
    // is built from the range. Each page is asked for in the same zone, which lets view_busy_times
    // treat the events as one list.
    auto view = view_page(next ? graph_.get_url_json(*id, *next, zone->prefer, stop)
                               : graph_.get_json(*id, "/me/calendarView",
                                                 calendar_view_query(start, end, kBusyPageSize),
                                                 zone->prefer, stop));
    if (!view.ok()) return Err(std::move(view).error());
    for (auto& event : view->value) events.push_back(std::move(event));
    if (!view->next_link) break;
    // Tested after the next link, so a calendar that ends exactly on page kBusyMostPages still
    // succeeds. Beyond that it is an error and not a partial result, because events left out would
    // look like free time.
    if (requests >= kBusyMostPages) {
      return Err(MailError::failure(
          "the calendar has too many events in this range to work out free time \xE2\x80\x94 "
          "narrow it"));
    }
    // Moved out because `view` ends with this round of the loop.
    next = std::move(view->next_link);
  }
  return view_busy_times(events, zone->zone);
}

MailResult<std::string> MicrosoftConnector::create_event(const mail::ConnectedAccount& account,
                                                         const mail::NewEvent& event,
                                                         const CancellationToken& stop) {
  auto id = connected_account(account);
  if (!id.ok()) return Err(mail_error(id.error()));
  // Uses the form that reports doubt, as a blind repeat could put the event into the calendar
  // twice.
  auto made = graph_.post_json_once(*id, "/me/events", new_event_body(event), stop);
  if (made.result.ok()) {
    const Json& reply = *made.result;
    auto created = reply.is_object() ? reply.find("id") : reply.end();
    if (reply.is_object() && created != reply.end() && created->is_string())
      return created->get<std::string>();
    // The event exists even though its id could not be read. An error here would suggest that it
    // failed and invite a second one.
    return std::string("unknown");
  }
  // A refusal such as 400, or a failure before sending, is a plain error and may be tried again. A
  // 503, a connection lost after sending or an unreadable success goes on to the warning below.
  if (!made.outcome_unknown) return Err(mail_error(made.result.error()));
  return Err(MailError::unknown_outcome(
      "Outlook may have created the event although it did not confirm it; check the calendar "
      "before creating it again",
      {made.result.error().text()}));
}

std::optional<std::string> MicrosoftConnector::event_zone_note(const mail::NewEvent& event) const {
  // Decided from the event alone, with no account and no request, so it can be asked before or
  // after create_event.
  if (event_keeps_its_zone(event)) return std::nullopt;
  return "Outlook has no time zone that keeps " + event.time_zone +
         "'s clock, so the event was written in UTC: it is at the time asked, and Outlook "
         "shows it in UTC.";
}

}  // namespace qm::connectors::microsoft
