// Tool outcomes that a call never reports itself (Stop, an application stop,
// an unsaved result), the small event writers of the turn loop, the file,
// memory and task-list facts a successful result reports, and two numeric
// helpers. Pure functions apart from the sink appends they are given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_limits.h"
#include "base/result.h"
#include "base/uuid.h"
#include "core/clock.h"
#include "core/event_sink.h"
#include "core/tool.h"

namespace qm::core {

// The deepest JSON value (tool arguments, tool results, reasoning payloads)
// the log takes in: a value sits one level below its event's object, and
// stored events are read back only to kJsonMaxDepth levels.
inline constexpr size_t kEventValueMaxDepth = kJsonMaxDepth - 1;

// Nothing when `value` fits in an event; otherwise the sentences that say
// `what` ("The arguments of this call are") is nested too deeply, then `then`.
inline constexpr std::string_view kNothingDone =
    "Nothing was done; call the tool again with a flatter structure.";
std::optional<std::string> too_deep_for_log(const Json& value, std::string_view what,
                                            std::string_view then = kNothingDone);

inline constexpr std::string_view kDefaultRetryHint =
    "Check whether it happened before you ask for it again.";

// {"error": "Outcome unknown: R, so it may or may not have happened. F H",
//  "next_step": ..., "outcome_unknown": true}.
Json unknown_outcome_result(std::string_view reason, std::string_view follow_up,
                            std::string_view hint);
Json stopped_action_note(std::string_view hint);
Json interrupted_action_note(std::string_view hint);

// Append a failed tool_result (no provenance); the sink's failure if any.
Result<void, SinkError> record_interrupted_result(EventSink& sink, const Uuid& session,
                                                  const std::string& call_id,
                                                  std::string_view hint);
Result<void, SinkError> append_error_result(EventSink& sink, const Uuid& session,
                                            const std::string& call_id, std::string message);
// Appends a failed result with any content.
Result<void, SinkError> append_failed_result(EventSink& sink, const Uuid& session,
                                             const std::string& call_id, Json content);
// A turn that a crash or a failed write cut off leaves no turn_ended: the
// log then ends inside it. Whether a chat whose newest event has this type
// (its snake_case tag) ends that way: a reply or its opening was being
// written. A chat that ends on its start, a rename, a decision on a card or
// a turn's end does not.
bool ends_inside_turn(std::string_view event_type);
// What an interrupted turn's error event says of it.
inline constexpr std::string_view kCutTurnMessage =
    "Quenmoor closed before this reply finished, so the rest of it was not written.";
// Closes such a turn as one the connection broke: an error of kind
// "interrupted", then turn_ended with reason "error", so that the chat shows
// it stopped and the next request sees the reply as cut short. The sink's
// failure, if any.
Result<void, SinkError> close_cut_turn(EventSink& sink, const Uuid& session);
// Moves a non-empty buffer into an assistant_text event; the buffer is empty
// afterwards even when the append fails.
Result<void, SinkError> append_assistant_text(EventSink& sink, const Uuid& session,
                                              std::string& buffer);

// Appends the memory, task-list and file events a successful result of the
// named tool reports; malformed output simply records nothing.
Result<void, SinkError> file_change_record(EventSink& sink, const Uuid& session,
                                           std::string_view tool_name, const ToolOutput& output);

// Whole milliseconds since `since` (0 when the clock reads earlier).
uint64_t elapsed_millis(const MonotonicClock& clock, Instant since);
// budget = min(observed, budget) / 2 when observed is not 0; answers whether
// it changed anything.
bool shrink_budget(uint64_t& budget, uint64_t observed);

}  // namespace qm::core
