// What Google Calendar sends, and what anyone who can put an invitation on
// the user's calendar chooses: the bytes are read as one RFC 3339 time, as
// an events page and as a free/busy reply. Nothing may crash or throw;
// every instant read lies within the years 1700 to 2200 give with any
// offset (a time that wrapped past what an instant can count would not),
// one within those years in UTC is written back and reads as itself, and
// every busy interval ends no earlier than it starts.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "base/json_limits.h"
#include "connectors_google/calendar.h"
#include "mail/calendar_time.h"

namespace {

void check_round_trip(qm::mail::Instant at) {
  using namespace std::chrono;
  constexpr auto earliest = sys_days(year(1699) / 12 / 31);
  constexpr auto latest = sys_days(year(2201) / 1 / 2);
  if (at < earliest || at >= latest) std::abort();
  const std::string written = qm::connectors::google::rfc3339_utc(at);
  const int written_year = std::stoi(written.substr(0, 4));
  if (written_year < 1700 || written_year > 2200) return;
  const auto again = qm::mail::parse_rfc3339(written);
  if (!again || *again != at) std::abort();
}

void check_time(const qm::mail::EventTime& time) {
  if (const auto* at = std::get_if<qm::mail::Instant>(&time)) check_round_trip(*at);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm::connectors::google;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto at = qm::mail::parse_rfc3339(input)) check_round_trip(*at);

  auto value = qm::parse_json_bounded(input);
  if (!value.ok()) return 0;
  if (auto page = read_events_page(*value); page.ok()) {
    for (const auto& event : page->events) {
      check_time(event.start);
      check_time(event.end);
    }
  }
  if (auto busy = free_busy_reply(*value); busy.ok()) {
    for (const auto& interval : *busy) {
      if (interval.end < interval.start) std::abort();
      check_round_trip(interval.start);
      check_round_trip(interval.end);
    }
  }
  return 0;
}
