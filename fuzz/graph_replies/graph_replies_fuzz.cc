// What Microsoft Graph sends the calendar and the mail batches: the bytes
// are read as a wall-clock time, as a Graph time with a zone, as a
// calendar-view page (every event then converted and counted as busy
// time), as a schedule reply, and as the items of a `$batch` reply.
// Nothing may crash or throw; every busy interval begins before it ends,
// and a batch reply is only ever kept under an id it names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_limits.h"
#include "connectors_microsoft/calendar.h"
#include "connectors_microsoft/graph.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm::connectors::microsoft;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const IanaZone berlin = *find_iana_zone("Europe/Berlin");

  (void)read_graph_wall_time(input);
  const size_t half = input.size() / 2;
  GraphTime time{std::string(input.substr(0, half)), std::string(input.substr(half))};
  (void)parse_graph_time(time, berlin);
  (void)zone_from_windows_name(input);

  auto value = qm::parse_json_bounded(input);
  if (!value.ok()) return 0;
  if (auto view = read_view_response(*value); view.ok()) {
    for (const auto& event : view->value) (void)calendar_event_from_graph(event, berlin);
    for (const auto& busy : view_busy_times(view->value, berlin))
      if (!(busy.start < busy.end)) std::abort();
  }
  if (auto busy = schedule_reply_busy(*value); busy.ok()) {
    for (const auto& interval : *busy)
      if (!(interval.start < interval.end)) std::abort();
  }
  BatchReplies replies;
  if (value->is_object() && value->contains("responses") && (*value)["responses"].is_array()) {
    for (const auto& item : (*value)["responses"]) batch_item(replies, item);
  } else {
    batch_item(replies, *value);
  }
  if (replies.size() > 1 && !(value->is_object() && value->contains("responses"))) std::abort();
  return 0;
}
