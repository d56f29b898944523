/*
 * Writes event-stream frames byte by byte: a prelude of two lengths with its own CRC-32, the
 * header block, the payload, and a CRC-32 over all that came before. The Converse helpers build a
 * JSON payload and pass it to event_frame, which adds the three string headers; from there
 * encode_headers and encode_frame_raw work out the lengths and checksums. No state is kept between
 * calls, and each frame is complete in itself, so a stream is just frames appended to one another.
 * The flip helpers take a finished frame and spoil it without repairing its checksums.
 */
#include "fake_router/event_stream_encoder.h"

#include <zlib.h>

#include <iterator>

namespace qm::testing {

namespace {

// Big-endian, most significant byte first: 258 becomes 00 00 01 02.
void put32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// Starts from 0, zlib's initial CRC value, so each call is a fresh checksum and not a
// continuation.
uint32_t crc(std::string_view bytes) {
  return static_cast<uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

// A padding member like Bedrock's, so payloads have realistic sizes.
constexpr std::string_view kPadding = "abcdefghijklmnopqrstuvwxyzABCDEFGH";

Json block_payload(uint64_t index, Json delta) {
  return Json{{"contentBlockIndex", index}, {"delta", std::move(delta)}, {"p", kPadding}};
}

}  // namespace

// Each header is a one-byte name length, the name, a type byte and the value. Lengths are cut to
// their field without a check, so a name must stay within 255 bytes and a bytes or string value
// within 65535.
std::string encode_headers(const std::vector<FrameHeader>& headers) {
  std::string block;
  for (const auto& h : headers) {
    block.push_back(static_cast<char>(h.name.size()));
    block.append(h.name);
    block.push_back(static_cast<char>(h.type));
    if (h.type == 6 || h.type == 7) {
      // High byte first: a 300-byte value gets 0x01 0x2c.
      block.push_back(static_cast<char>(h.value.size() >> 8));
      block.push_back(static_cast<char>(h.value.size()));
    }
    block.append(h.value);
  }
  return block;
}

std::string encode_frame_raw(std::string_view header_block, std::string_view payload) {
  // The 16 is the 12-byte prelude (two lengths and their checksum) plus the 4-byte checksum at the
  // end. With no headers and a 2-byte payload the total is 18.
  const auto total = static_cast<uint32_t>(16 + header_block.size() + payload.size());
  std::string frame;
  frame.reserve(total);
  put32(frame, total);
  put32(frame, static_cast<uint32_t>(header_block.size()));
  // The checksum is computed before put32 appends it, so it covers just the 8 length bytes.
  put32(frame, crc(frame));
  frame.append(header_block);
  frame.append(payload);
  // Must come last: it covers the whole frame so far, the prelude checksum included.
  put32(frame, crc(frame));
  return frame;
}

std::string encode_frame(const std::vector<FrameHeader>& headers, std::string_view payload) {
  return encode_frame_raw(encode_headers(headers), payload);
}

std::string event_frame(std::string_view event_type, const Json& payload) {
  return encode_frame({{":event-type", 7, std::string(event_type)},
                       {":content-type", 7, "application/json"},
                       {":message-type", 7, "event"}},
                      payload.dump());
}

// The payload goes in unparsed, so a test can send text that is not JSON under the JSON content
// type.
std::string exception_frame(std::string_view exception_type, std::string_view payload) {
  return encode_frame({{":exception-type", 7, std::string(exception_type)},
                       {":content-type", 7, "application/json"},
                       {":message-type", 7, "exception"}},
                      payload);
}

// Code and message travel in the headers, and the payload stays empty.
std::string error_frame(std::string_view code, std::string_view message) {
  return encode_frame({{":error-code", 7, std::string(code)},
                       {":error-message", 7, std::string(message)},
                       {":message-type", 7, "error"}},
                      "");
}

std::string message_start_event() {
  return event_frame("messageStart", Json{{"p", kPadding}, {"role", "assistant"}});
}

std::string text_delta_event(uint64_t index, std::string_view text) {
  return event_frame("contentBlockDelta", block_payload(index, Json{{"text", text}}));
}

// A block start carries "start" in place of "delta", so block_payload does not fit here.
std::string tool_start_event(uint64_t index, std::string_view id, std::string_view name) {
  return event_frame("contentBlockStart",
                     Json{{"contentBlockIndex", index},
                          {"p", kPadding},
                          {"start", {{"toolUse", {{"name", name}, {"toolUseId", id}}}}}});
}

// `input` is embedded as a JSON string, so it may be a fragment of the tool's arguments that is
// not valid JSON by itself.
std::string tool_input_event(uint64_t index, std::string_view input) {
  return event_frame("contentBlockDelta",
                     block_payload(index, Json{{"toolUse", {{"input", input}}}}));
}

std::string reasoning_text_event(uint64_t index, std::string_view text) {
  return event_frame("contentBlockDelta",
                     block_payload(index, Json{{"reasoningContent", {{"text", text}}}}));
}

std::string reasoning_signature_event(uint64_t index, std::string_view signature) {
  return event_frame("contentBlockDelta",
                     block_payload(index, Json{{"reasoningContent", {{"signature", signature}}}}));
}

std::string reasoning_redacted_event(uint64_t index, std::string_view redacted) {
  return event_frame(
      "contentBlockDelta",
      block_payload(index, Json{{"reasoningContent", {{"redactedContent", redacted}}}}));
}

std::string block_stop_event(uint64_t index) {
  return event_frame("contentBlockStop", Json{{"contentBlockIndex", index}, {"p", kPadding}});
}

std::string message_stop_event(std::string_view stop_reason) {
  return event_frame("messageStop", Json{{"p", kPadding}, {"stopReason", stop_reason}});
}

std::string metadata_event(uint64_t input, uint64_t output, uint64_t cache_read,
                           uint64_t cache_write) {
  // Cache counts appear only when they are not zero, but the total adds up all four numbers:
  // metadata_event(10, 5, 3) has a cache read of 3, no cache write and a total of 18.
  Json usage{{"inputTokens", input}, {"outputTokens", output}};
  if (cache_read) usage["cacheReadInputTokens"] = cache_read;
  if (cache_write) usage["cacheWriteInputTokens"] = cache_write;
  usage["totalTokens"] = input + output + cache_read + cache_write;
  return event_frame("metadata",
                     Json{{"metrics", {{"latencyMs", 120}}}, {"p", kPadding}, {"usage", usage}});
}

// `min_bytes` counts encoded frame bytes, not text. With 0 the loop is skipped and just the two
// closing events come out.
std::string text_delta_stream(size_t min_bytes) {
  std::string out;
  out.reserve(min_bytes + 1024);
  for (size_t i = 0; out.size() < min_bytes; ++i) {
    out += text_delta_event(0, kTextStreamWords[i % std::size(kTextStreamWords)]);
  }
  out += message_stop_event("end_turn");
  out += metadata_event(1, 1);
  return out;
}

// Byte 6 lies in the header length (bytes 4 to 7), so the flip changes that length by 256 and
// leaves the total length as it was.
std::string flip_prelude_bit(std::string frame) {
  frame[6] = static_cast<char>(frame[6] ^ 0x01);
  return frame;
}

// The last 4 bytes are the message checksum, so size - 5 is the last payload byte. With an empty
// payload it is the last header byte instead; the frame needs one or the other, or the flip lands
// in the prelude checksum.
std::string flip_payload_bit(std::string frame) {
  frame[frame.size() - 5] = static_cast<char>(frame[frame.size() - 5] ^ 0x10);
  return frame;
}

}  // namespace qm::testing
