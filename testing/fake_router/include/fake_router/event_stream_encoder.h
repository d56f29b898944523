// An event-stream encoder of the tests' own, written from the wire layout so
// that the reply reader is checked against frames it did not make itself:
// raw frames with headers of any type, the Converse events a Bedrock reply
// carries, exceptions and errors, and helpers that damage a frame.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace qm::testing {

// One header. For the types 6 (bytes) and 7 (string) `value` is the content
// and the encoder writes its two-byte length; for the other types `value` is
// written as it stands (it should have the type's width).
struct FrameHeader {
  std::string name;
  uint8_t type = 7;
  std::string value;
};

// A whole frame with correct lengths and checksums.
std::string encode_frame(const std::vector<FrameHeader>& headers, std::string_view payload);
// The raw header block of `headers`, for frames built by hand.
std::string encode_headers(const std::vector<FrameHeader>& headers);
// A frame around an already encoded header block.
std::string encode_frame_raw(std::string_view header_block, std::string_view payload);

// Frames as Bedrock's ConverseStream sends them.
std::string event_frame(std::string_view event_type, const Json& payload);
std::string exception_frame(std::string_view exception_type, std::string_view payload);
std::string error_frame(std::string_view code, std::string_view message);

// Converse events.
std::string message_start_event();
std::string text_delta_event(uint64_t index, std::string_view text);
std::string tool_start_event(uint64_t index, std::string_view id, std::string_view name);
std::string tool_input_event(uint64_t index, std::string_view input);
std::string reasoning_text_event(uint64_t index, std::string_view text);
std::string reasoning_signature_event(uint64_t index, std::string_view signature);
std::string reasoning_redacted_event(uint64_t index, std::string_view redacted);
std::string block_stop_event(uint64_t index);
std::string message_stop_event(std::string_view stop_reason);
std::string metadata_event(uint64_t input, uint64_t output, uint64_t cache_read = 0,
                           uint64_t cache_write = 0);

// A long reply of small text deltas in block 0, at least `min_bytes` of
// them, then messageStop "end_turn" and metadata with 1 input and 1 output
// token: the shape of a long streamed answer. The deltas cycle through
// kTextStreamWords.
std::string text_delta_stream(size_t min_bytes);
inline constexpr std::string_view kTextStreamWords[] = {
    "The ",  "reply ", "streams ", "in ", "small ", "pieces, ", "a ",
    "word ", "or ",    "two ",     "at ", "a ",     "time. "};

// Damage: flips one bit of the prelude's length bytes (so the prelude checksum
// fails) or of the payload area (so only the message checksum fails).
std::string flip_prelude_bit(std::string frame);
std::string flip_payload_bit(std::string frame);

}  // namespace qm::testing
