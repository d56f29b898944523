// The history projection: the model's view of a chat, rebuilt from the
// stored events before every model call; the step-budget note near the end
// of a turn's step allowance; and the plain-text transcript of a log. Pure
// functions of the events; they never fail.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_sink.h"
#include "core/model_types.h"

namespace qm::core {

struct CompactionIndex {
  std::vector<std::string> summaries;  // by number, in log order
  std::map<int64_t, size_t> single;    // seq -> summary number, from == to
  struct Range {
    size_t summary;
    int64_t from, to;
  };
  std::vector<Range> ranges;  // the others, in log order
};

struct CoveringSummary {
  size_t number;
  const std::string* text;
};

CompactionIndex compaction_index(const std::vector<StoredEvent>& events);
std::optional<CoveringSummary> covering_compaction(const CompactionIndex& index, int64_t seq);

// {"cleared": summary, ...up to eight short scalar members of an object
// content, in key order}.
Json cleared_result_content(const Json& content, const std::string& summary);

std::vector<Message> project_history(const std::vector<StoredEvent>& events);

// Adds the step-budget note near the end of the allowance and, at the last
// step, removes the tools.
void step_budget_note(ModelRequest& request, uint32_t step, uint32_t limit);

std::string render_event_log(const std::vector<StoredEvent>& events);

// The extension after the last "." is png, jpg, gif, jpeg, webp, heic or heif
// in any ASCII case.
bool has_image_extension(std::string_view path);

// RFC 3339 in UTC with "+00:00", fractional seconds in groups of 3 or 6
// digits, left out when zero.
std::string rfc3339_utc(Timestamp ts);

}  // namespace qm::core
