// The stored JSON text of a chat event (the `body` column of `events`) and of
// the records nested in events. The layout is a contract with the SQL of the
// store: every body is compact JSON that begins with {"type":"<tag>", then
// the variant's members in their fixed order; the triggers, the session index
// and the compaction find events of a kind by that prefix before they parse
// any JSON.
//
// The reader is strict where stored data could be misread (one value and
// nothing after it but white space, no member twice, nesting to 128 levels,
// integers only as plain integers) and lenient where older or newer bodies
// must still read (unknown members ignored, missing later members defaulted,
// the capitalised end reasons of older bodies, unknown error kinds).
//
// Pure functions over values; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/strict_json.h"
#include "core/event.h"
#include "core/model_types.h"

namespace qm::store {

// Why a body was refused: its kind tells malformed text from a body of the
// wrong shape, for the store's error codes; the message is for logs only.
using DecodeError = JsonReadError;

// The body text of `event`. Cannot fail: texts that are not valid UTF-8 have
// their bad bytes replaced by U+FFFD, as every JSON text of this program.
std::string encode_event(const core::Event& event);
// Appends the body text to `out` (the store reuses one buffer per append).
void encode_event_to(const core::Event& event, std::string& out);

// The largest body the log writes or reads: far above any event this
// program makes, and a bound on what one stored row can make the reader
// allocate.
inline constexpr size_t kMaxEventBodyBytes = size_t{64} << 20;

// Reads one body text. Refuses anything the rules above do not accept, and
// a body longer than kMaxEventBodyBytes.
Result<core::Event, DecodeError> decode_event(std::string_view body);
// As decode_event, for a body already parsed by the strict reader.
Result<core::Event, DecodeError> decode_event_value(const Json& body);

// An older "model_request_prepared" body, which held the request's system
// prompt and tool list themselves.
struct StoredRequest {
  std::string system;
  std::vector<core::ToolSpec> tools;
  std::optional<std::string> system_sha256;
  bool operator==(const StoredRequest&) const = default;
};

// Reads a body as a StoredRequest; its `type` and other members are ignored.
// Refuses a body without `system` or `tools` (so a current body, which only
// holds the digests, is refused).
Result<StoredRequest, DecodeError> decode_stored_request(std::string_view body);

// Writers of the nested records, compact and in their fixed member order.
void write_json_string(std::string& out, std::string_view text);
void write_file_ref(std::string& out, const core::FileRef& ref);
void write_provenance(std::string& out, const core::Provenance& provenance);
void write_hook_decision(std::string& out, const core::HookDecision& decision);
void write_answers(std::string& out, const ui::CardAnswers& answers);

// Readers of the nested records, over values the strict reader produced.
// The error message names what was wrong.
Result<core::FileRef, std::string> read_file_ref(const Json& value);
Result<core::Provenance, std::string> read_provenance(const Json& value);
Result<core::HookPoint, std::string> read_hook_point(const Json& value);
Result<core::HookDecision, std::string> read_hook_decision(const Json& value);
Result<core::ErrorKind, std::string> read_error_kind(const Json& value);
Result<ui::CardAnswers, std::string> read_answers(const Json& value);

}  // namespace qm::store
