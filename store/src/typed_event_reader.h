// The typed reader of the event bodies a chat holds most of (its texts,
// tool calls and results, usage and turn ends), read straight into the
// event without a list of members between: a long chat opened whole reads
// them by the hundred thousand.
//
// It takes a body only in the exact form this program writes it (compact,
// every member in its fixed order, the lists of attachments and provenance
// empty) with values of the quick reader's subset (flat_json.h); any other
// body, whatever it holds, is answered with false and read by
// decode_event's general path, which decides what it is. On what it takes
// it gives the very event that path gives. Internal to the store; safe from
// any thread.
#pragma once

#include <string_view>

#include "core/event.h"

namespace qm::store {

// Reads `body` into `out` and answers true, or answers false (and `out`
// holds nothing of use).
bool read_typed_event(std::string_view body, core::Event& out);

}  // namespace qm::store
