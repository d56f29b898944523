/*
 * Turns a RunContext into what a task run needs at its start: a paragraph for the model's prompt
 * and the opening events of the chat. Whether the user started the run by hand decides the wording
 * and the kind of start event. Both paths write times with format_run_time in the same zone, so
 * the prompt and the chat's title agree.
 */
#include "desktop/turns/scheduler_run_context.h"

#include <chrono>

#include <date/date.h>

#include "base/unicode.h"
#include "desktop/turns/ui_events.h"
#include "store/schedule.h"

namespace qm::desktop {
namespace {

namespace ev = core::events;

// A context without a zone uses the store's local zone.
const date::time_zone& zone_of(const RunContext& context) {
  return context.zone != nullptr ? *context.zone : store::local_zone();
}

// The first `n` characters, never splitting one.
std::string first_chars(std::string_view text, size_t n) {
  std::string out;
  size_t i = 0;
  for (size_t count = 0; count < n && i < text.size(); ++count) {
    const size_t start = i;
    // Moves `i` past one whole character, so the copy below takes all of its bytes. `n` thus
    // counts characters, not bytes: a two-byte "é" uses up one. Shorter text comes back whole.
    unicode::next(text, i);
    out.append(text.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::string truncate_with_ellipsis(std::string_view text, size_t n) {
  return truncate_chars(text, n);
}

std::string format_run_time(Instant t, const date::time_zone& zone) {
  // Seconds are cut off, so 9:59:59 shows as 9:59. The day is then taken from the local time,
  // which makes the date the zone's own and not the UTC one.
  const auto local = zone.to_local(std::chrono::floor<std::chrono::seconds>(t));
  const auto day = std::chrono::floor<date::days>(local);
  const date::year_month_day ymd{day};
  const date::weekday wd{day};
  const date::hh_mm_ss<std::chrono::seconds> hms{local - day};
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int hour24 = static_cast<int>(hms.hours().count());
  // Hours 0 and 12 both show as 12, and 13 shows as 1: 0:05 reads "12:05 AM" and 12:05 reads
  // "12:05 PM".
  const int hour12 = hour24 % 12 == 0 ? 12 : hour24 % 12;
  const int minute = static_cast<int>(hms.minutes().count());
  // Weekdays are encoded from Sunday as 0, which is the table's order; months count from 1, hence
  // the minus one below. A full result reads "Mon 5 Jan 2026, 9:07 AM".
  std::string out = kDays[wd.c_encoding()];
  out += " " + std::to_string(static_cast<unsigned>(ymd.day()));
  out += " ";
  out += kMonths[static_cast<unsigned>(ymd.month()) - 1];
  out += " " + std::to_string(static_cast<int>(ymd.year())) + ", " + std::to_string(hour12) + ":";
  if (minute < 10) out += "0";
  out += std::to_string(minute);
  out += hour24 < 12 ? " AM" : " PM";
  return out;
}

std::string scheduled_run_prompt(const RunContext& c) {
  const auto& zone = zone_of(c);
  // Stays empty when no run has succeeded yet, and the sentence then drops out of either prompt.
  std::string last;
  if (c.last_success)
    last =
        " The task's last successful run started " + format_run_time(*c.last_success, zone) + ".";
  if (c.manual) {
    return "\nThe user started their saved task \xE2\x80\x9C" + c.task_name +
           "\xE2\x80\x9D in this chat: its instructions are the user's first message." + last +
           " The user is here, so ask them for anything the task needs that only they know.";
  }
  return "\nThis reply is a scheduled run of the user's task \xE2\x80\x9C" + c.task_name +
         "\xE2\x80\x9D, started by Quenmoor on its own: it was due " +
         format_run_time(c.scheduled_for, zone) + " and started " +
         format_run_time(c.started_at, zone) + "." + last +
         " No one is watching while it runs, so don't ask questions you can answer yourself: make "
         "a sensible "
         "choice and say what you chose. Anything that needs the user's approval stops the run "
         "until they "
         "answer, so do the rest of the work first. Finish with a short summary of what you did "
         "and what "
         "needs the user's attention.";
}

// The start event comes before the rename, and prepare_turn appends them in this order.
std::vector<core::Event> task_summary(const RunContext& c) {
  std::vector<core::Event> out;
  if (c.manual) {
    out.emplace_back(ev::TaskRunStarted{c.task_id, c.run_id, c.task_name});
  } else {
    std::optional<core::Timestamp> since;
    if (c.last_success) since = *c.last_success;
    out.emplace_back(
        ev::ScheduledRunStarted{c.task_id, c.run_id, c.task_name, c.scheduled_for, since});
  }
  // The title is the name's first 60 characters, cut without an ellipsis, then a middle dot and
  // the due time. A manual run uses `scheduled_for` here as well.
  out.emplace_back(ev::SessionRenamed{first_chars(c.task_name, 60) + " \xC2\xB7 " +
                                      format_run_time(c.scheduled_for, zone_of(c))});
  return out;
}

}  // namespace qm::desktop
