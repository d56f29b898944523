// Keeping every model request within the model's context window without
// asking the model: token estimates by a fixed character rule, clipping of
// one oversized tool result before it enters the log, clipping of very long
// user messages in the request, and clearing of earlier tool results by
// appending compaction events. The estimates and clips are pure; the fitting
// operations read and append through the sink they are given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/uuid.h"
#include "core/event_sink.h"
#include "core/model_types.h"
#include "core/tool.h"

namespace qm::core {

inline constexpr uint64_t kResultTokenLimit = 40000;
inline constexpr uint64_t kMessageTokenLimit = 40000;

inline constexpr std::string_view kClearedSeenSummary =
    "This earlier tool result was cleared to keep the conversation within the model's context "
    "window. Call the "
    "tool again if you need its content.";
inline constexpr std::string_view kClearedUnseenSummary =
    "This result did not fit in the conversation together with everything else, so it was removed "
    "before you "
    "could read it. Ask for a smaller part: a page range for read_pdf, an offset for read_file or "
    "read_docx, "
    "fewer rows for read_xlsx, or fewer files at a time.";

// Texts of more than 40,000 estimated tokens keep a prefix of weight
// 120,000 and a note naming the characters cut.
std::string clip_long_message(std::string_view text);
// Cuts the longest string of an oversized result (at most 16 times), or
// replaces the content with an error when that cannot bring it down.
ToolOutput clip_tool_result(ToolOutput result);

// Costs of message parts; `images_seen` counts image parts over the whole
// request (the first 20 cost 2506, later ones their path + 46).
uint64_t message_part_cost(const MessagePart& part, uint64_t& images_seen);
uint64_t messages_cost(const std::vector<Message>& messages);
// The weight of the tool list's JSON text, as tokens.
uint64_t tool_specs_tokens(const std::vector<ToolSpec>& tools);
uint64_t estimate_request_tokens(const ModelRequest& request);

// The compaction events that bring the projected log within the budget.
std::vector<events::Compaction> plan_clearing(const std::vector<StoredEvent>& events,
                                              uint64_t fixed_tokens, uint64_t budget);
// Reads the log, appends the plan, and answers the log as it now stands.
Result<std::vector<StoredEvent>, SinkError> fit_to_context(const Uuid& session, EventSink& sink,
                                                           uint64_t fixed_tokens, uint64_t budget);
// Lowers the budget to two thirds of min(request size, budget) for the rest
// of the turn and clears by it; answers whether anything was cleared.
Result<bool, SinkError> refit_after_overflow(const Uuid& session, EventSink& sink,
                                             uint64_t fixed_tokens, uint64_t& budget,
                                             uint64_t request_size);

}  // namespace qm::core
