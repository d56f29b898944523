// The UI event view: what the web interface sees of a chat's stored events.
// One stored event gives at most one entry {seq, ts, event}; `event` is tagged
// by `type` and carries only what the interface shows, with long tool
// arguments, results, task lists, diffs and error messages cut to budgets.
// Twelve kinds (reasoning, hook decisions, usage, ...) give no entry.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "core/event_sink.h"

namespace qm::desktop {

using OrderedJson = nlohmann::ordered_json;

// The first `n` characters (Unicode scalar values) of `text`, followed by
// "…" when it had more; otherwise `text` unchanged.
std::string truncate_chars(std::string_view text, size_t n);

// A copy of `value` cut to `budget`; the budget left is written back.
Json shorten_json_for_ui(const Json& value, uint64_t& budget);

// The entry of one stored event, or none for the hidden kinds.
std::optional<OrderedJson> ui_event(const core::StoredEvent& stored);

// The entries of a chat read from its first event, adjacent assistant texts
// joined into one entry (the `seq` of the last piece, the `ts` of the first).
std::vector<OrderedJson> ui_events_for_chat(const std::vector<core::StoredEvent>& events);

// The mail draft card of an approval, for the e-mail kinds that have one.
std::optional<Json> email_card_view(std::string_view kind, const Json& args,
                                    const std::optional<Json>& resolved);

}  // namespace qm::desktop
